// `brindle plan`: what a migration of one user would do, read from the
// source inside a read-only snapshot; given a target, also what the target
// holds and whether a move would succeed there (target_check.hpp), read the
// same way.
#pragma once

#include "conninfo.hpp"
#include "exit_code.hpp"
#include "output.hpp"
#include "prediction.hpp"
#include "reports.hpp"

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

// The report of a plan that did not fail, as `brindle plan` gives it (and
// any other front end printing the same document); with a target check, its
// prediction is kept in `predicted`, which the report points into.
PlanReport plan_report(const move::PlanOutcome& plan, std::string_view username, std::string_view source,
                       std::string_view target, bool allow_left_behind, std::optional<Prediction>& predicted);

}  // namespace brindle::cli
