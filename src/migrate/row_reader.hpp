// Reads the columns of one result row into fields, keeping the first error, so
// that a record is built whole or not at all.
#pragma once

#include <brindle/pg.hpp>

#include <optional>
#include <string_view>
#include <utility>

namespace brindle::migrate {

class RowReader {
 public:
  explicit RowReader(pg::Row row) noexcept : row_(row) {}

  // The column's value, or a value-initialised T once any read has failed;
  // check error() before using what was read.
  template <class T>
  T get(std::string_view column) {
    return take(row_.get<T>(column));
  }
  template <class T>
  T at(int position) {
    return take(row_.at<T>(position));
  }

  std::optional<pg::Error>& error() noexcept { return error_; }

 private:
  template <class T>
  T take(std::expected<T, pg::Error> v) {
    if (error_) return T{};
    if (!v) {
      error_ = std::move(v.error());
      return T{};
    }
    return std::move(*v);
  }

  pg::Row row_;
  std::optional<pg::Error> error_;
};

}  // namespace brindle::migrate
