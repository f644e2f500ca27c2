// `brindle plan`: what a migration of one user would do, read from the
// source inside a read-only snapshot; given a target, also what the target
// holds and whether a move would succeed there (target_check.hpp), read the
// same way.
#pragma once

#include "report/conninfo.hpp"
#include "report/exit_code.hpp"
#include "report/output.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace brindle::cli {

struct PlanRequest {
  Database source;
  std::optional<Database> target;  // also check the target
  std::string username;
  std::optional<std::string> keep_network;  // plan a reverse migration
  bool json = false;
  bool skip_history = false;
  bool allow_left_behind = false;  // predict a move given --allow-left-behind
};

asio::awaitable<ExitCode> run_plan(Output& out, const PlanRequest& request);

}  // namespace brindle::cli
