#include "support/scratch_database.hpp"

namespace brindle::test {

ScratchDatabase::ScratchDatabase() : name_(cluster().create_database()) {}

ScratchDatabase ScratchDatabase::copy_of(std::string_view original) {
  return ScratchDatabase(cluster().copy_database(original));
}

ScratchDatabase::~ScratchDatabase() {
  if (name_.empty()) return;
  try {
    cluster().drop_database(name_);
  } catch (...) {
    // Left for the cluster's own clean-up at exit.
  }
}

}  // namespace brindle::test
