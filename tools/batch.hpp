// Runs the migrations of several users, `jobs` at a time, on one event loop;
// each migration on its own pair of connections. One user's failure does not
// stop the others.
#pragma once

#include "report/conninfo.hpp"
#include "report/exit_code.hpp"
#include "report/move_report.hpp"
#include "report/output.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

namespace brindle::cli {

struct BatchRequest {
  Database source;
  Database target;
  std::vector<std::string> usernames;
  MoveOptions options;
  int jobs = 1;
  bool json = false;
  bool verbose = false;  // log each user's phases, with the time, on stderr
};

// One user: that user's exit code. Several: 0 when all succeeded, else
// ExitCode::batch_failed.
// Runs `io` until every migration has finished.
ExitCode run_batch(asio::io_context& io, Output& out, const BatchRequest& request);

}  // namespace brindle::cli
