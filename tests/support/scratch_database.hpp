// A database of the test cluster that is dropped when it goes out of scope
// (made and dropped by the cluster, like every other test database).
//
// Campaigns that run a migration once per statement make hundreds of
// databases; dropping each after use keeps the cluster's disk use flat.
#pragma once

#include "support/cluster.hpp"

#include <string>
#include <string_view>

namespace brindle::test {

class ScratchDatabase {
 public:
  // A fresh database with the soju-like schema.
  ScratchDatabase();
  // A copy of `original`, block for block, so its tables return rows in the
  // same order. Closes the helper connection to `original` first; nothing
  // else may be connected to it.
  static ScratchDatabase copy_of(std::string_view original);

  ScratchDatabase(ScratchDatabase&& other) noexcept : name_(std::move(other.name_)) { other.name_.clear(); }
  ScratchDatabase& operator=(ScratchDatabase&&) = delete;
  // Drops the database, ending any connection to it.
  ~ScratchDatabase();

  const std::string& name() const noexcept { return name_; }
  operator std::string_view() const noexcept { return name_; }

 private:
  explicit ScratchDatabase(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace brindle::test
