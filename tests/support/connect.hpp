// Connects a pg::Connection to a database of the test cluster.
#pragma once

#include "support/cluster.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <stdexcept>
#include <string>
#include <string_view>

namespace brindle::test {

// Connects on this thread's run() io_context; throws std::runtime_error with
// the error's description on failure.
inline pg::Connection connect(std::string_view db) {
  auto c = run(pg::Connection::connect(cluster().conninfo(db)));
  if (!c) throw std::runtime_error("connect to " + std::string(db) + ": " + c.error().describe());
  return std::move(*c);
}

}  // namespace brindle::test
