// The ceiling of a move: one user's rows copied from the source to the
// target by binary COPY, table by table, in one target transaction, then the
// user deleted from the source. No checks, no new ids (the rows keep theirs,
// so the target must not hold them), nothing read twice.
#pragma once

#include <string>

namespace brindle::bench {

struct CeilingRun {
  double seconds = 0;  // from connecting to the source's deletion answered
  long long rows = 0;  // rows copied
};

// `source` and `target` are conninfo strings with dbname; both databases
// hold soju's schema with the same column order.
CeilingRun copy_ceiling(const std::string& source, const std::string& target, const std::string& username);

}  // namespace brindle::bench
