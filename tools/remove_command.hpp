// `brindle remove-user`: deletes one user from one database, in a transaction,
// after counting what goes with it.
#pragma once

#include "report/conninfo.hpp"
#include "report/exit_code.hpp"
#include "report/output.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <string>

namespace brindle::cli {

struct RemoveRequest {
  Database database;
  std::string username;
  bool json = false;
  bool dry_run = false;  // count what would go, then roll back
};

asio::awaitable<ExitCode> run_remove(Output& out, const RemoveRequest& request);

}  // namespace brindle::cli
