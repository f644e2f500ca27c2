// `brindle plan`: what a migration of one user would do, read from the
// source only, inside a read-only snapshot.
#pragma once

#include "conninfo.hpp"
#include "exit_code.hpp"
#include "output.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

namespace brindle::cli {

struct PlanRequest {
  Database source;
  std::string username;
  std::optional<std::string> keep_network;  // plan a reverse migration
  bool json = false;
  bool skip_history = false;
};

asio::awaitable<ExitCode> run_plan(Output& out, const PlanRequest& request);

}  // namespace brindle::cli
