#include "support/scratch_database.hpp"

#include <atomic>

namespace brindle::test {

namespace {
std::string next_name() {
  static std::atomic<unsigned> n{0};
  return "scratch" + std::to_string(++n);
}
}  // namespace

ScratchDatabase::ScratchDatabase() : name_(cluster().create_database()) {}

ScratchDatabase ScratchDatabase::copy_of(std::string_view original) {
  cluster().disconnect(original);
  std::string name = next_name();
  cluster().exec("postgres", "CREATE DATABASE " + name + " TEMPLATE \"" + std::string(original) + "\"");
  return ScratchDatabase(std::move(name));
}

ScratchDatabase::~ScratchDatabase() {
  if (name_.empty()) return;
  try {
    cluster().disconnect(name_);
    cluster().exec("postgres", "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  } catch (...) {
    // Left for the cluster's own clean-up at exit.
  }
}

}  // namespace brindle::test
