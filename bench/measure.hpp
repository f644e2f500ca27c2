// Runs one migration of one user in each of the ways the benchmark compares
// and times it. Connecting is not timed, except for the command line, whose
// time is the whole process, as an operator sees it.
#pragma once

#include "blocking_migrate.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace brindle::bench {

enum class Way {
  brindle,                    // migrate_user on two pg::Connection
  brindle_cached,             // the same, with the per-connection prepared-statement cache
  floor,                      // blocking PQexecParams loop
  usual,                      // blocking prepare-then-execute loop
  floor_prepared,             // blocking loop, each statement prepared once per connection
  brindle_pipelined,          // migrate_user in a transaction on both, pipelined, each text parsed once
  brindle_pipelined_reparse,  // the same, every statement parsed
};

std::string_view name_of(Way way) noexcept;

// Conninfo strings (with dbname) of the two databases.
struct Pair {
  std::string source;
  std::string target;
};

// Two connections on one io_context, driven to completion from blocking code.
class AsyncPair {
 public:
  explicit AsyncPair(const Pair& pair, pg::ConnectOptions options = {});
  // migrate_user through the two connections, or through clients wrapping them.
  void migrate(const std::string& username) { migrate(*source_, *target_, username); }
  void migrate(pg::Client& source, pg::Client& target, const std::string& username);
  // migrate_user inside a transaction on each connection, both pipelined;
  // commits target, then source.
  void migrate_pipelined(const std::string& username, pg::PipelineOptions options);

  pg::Connection& source() { return *source_; }
  pg::Connection& target() { return *target_; }

 private:
  asio::io_context io_;
  std::optional<pg::Connection> source_;
  std::optional<pg::Connection> target_;
};

// Wall-clock seconds of one migration, and the CPU seconds (user and
// system) the calling thread spent on it: the client's own cost.
struct Timing {
  double seconds = 0;
  double cpu_seconds = 0;
};

// Times one migration of `username` the given way. `connected` runs once both
// connections are open, just before the clock starts.
Timing time_migration(Way way, const Pair& pair, const std::string& username,
                      const std::function<void()>& connected = {});

// Statements and the statement texts brindle sends for one migration,
// recorded through a decorator around each connection (not timed).
std::vector<SentStatement> brindle_statements(const Pair& pair, const std::string& username);

// The command line, run as a child process.
struct CliRun {
  double seconds = 0;
  long max_rss_kib = 0;
  int exit_code = -1;
};
CliRun run_cli(const std::string& program, const std::vector<std::string>& args, const std::string& log_path);
// The same; throws unless the program exited with 0.
CliRun run_cli_checked(const std::string& program, const std::vector<std::string>& args,
                       const std::string& log_path);
// The arguments of `brindle migrate` from one pair of databases.
std::vector<std::string> cli_args(const Pair& pair, std::vector<std::string> flags,
                                  std::vector<std::string> users);

// Median seconds of one bare statement's round trip on a fresh connection.
double round_trip_seconds(const std::string& conninfo);

double median(std::vector<double> values);

}  // namespace brindle::bench
