// A throwaway PostgreSQL cluster owned by the test process.
//
// The first call to cluster() runs initdb into a fresh temporary folder and
// starts a server that listens on a Unix socket inside that folder (and, for
// a separate cluster that asks for it, on 127.0.0.1), so
// several test processes can run side by side. The server is stopped and the
// folder removed at exit; a watchdog process does the same if the test
// process dies without running its exit handlers.
//
// The server's default TimeZone is deliberately not UTC (Pacific/Auckland),
// so code that reads instants as text in the session's zone shows up.
//
// Blocking helpers (exec, rows) use a cached BlockingSession per database
// (the few most recently used are kept), with TimeZone UTC; they are meant
// for setting up and checking data, not for the code under test.
#pragma once

#include "support/blocking_session.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

struct ClusterOptions {
  // Also listen on 127.0.0.1, at a free port (then port() is that port);
  // conninfo() keeps using the Unix socket.
  bool tcp = false;
};

class Cluster {
 public:
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster();

  // libpq key/value connection string for database `dbname` as user postgres.
  std::string conninfo(std::string_view dbname) const;

  // A fresh database holding the soju-like schema; returns its name. It
  // lasts as long as the cluster; a ScratchDatabase drops one sooner.
  std::string create_database();
  // Like create_database, plus the tables the library does not move.
  std::string create_database_with_extras();
  // A fresh database with no tables at all.
  std::string create_empty_database();
  // A block-for-block copy of `original`, so its tables return rows in the
  // same order. Closes the helper connection to `original` first; nothing
  // else may be connected to it.
  std::string copy_database(std::string_view original);
  // Drops `db`, ending any connection to it.
  void drop_database(std::string_view db);

  // Runs one or more statements; throws std::runtime_error with the server's
  // message on failure.
  void exec(std::string_view db, std::string_view sql);
  // Runs one statement with text parameters ($1, ...; nullopt is NULL).
  void exec(std::string_view db, std::string_view sql, const std::vector<Value>& params);
  // The text result of one statement (of the last, if several).
  Rows rows(std::string_view db, std::string_view sql);
  Rows rows(std::string_view db, std::string_view sql, const std::vector<Value>& params);

  // Closes the cached helper connection to `db`, if any (e.g. before DROP DATABASE).
  void disconnect(std::string_view db);

  std::string socket_dir() const { return dir_; }
  int port() const { return port_; }

  // Stops the server and removes the folder; safe to call more than once.
  void stop() noexcept;

  // A cluster of its own, apart from cluster(), e.g. for a test that stops
  // its server; stopped and removed when destroyed.
  static std::unique_ptr<Cluster> start_separate(ClusterOptions options = {});
  // libpq connection string through 127.0.0.1 (a cluster started with tcp).
  std::string tcp_conninfo(std::string_view dbname) const;

 private:
  friend Cluster& cluster();
  Cluster();

  void start(ClusterOptions options = {});
  void start_watchdog();
  void write_instance_conf();
  void start_server(const std::string& log);
  std::string create_from(std::string_view template_name);
  BlockingSession& session(std::string_view db);
  Rows run(std::string_view db, std::string_view sql, const std::vector<Value>* params);

  std::string dir_;
  std::string data_dir_;
  std::string bindir_;
  int port_ = 0;
  ClusterOptions options_;
  bool running_ = false;
  long owner_pid_ = 0;
  int watchdog_fd_ = -1;  // closing it tells the watchdog to clean up
  std::optional<Child> watchdog_;
  std::uint64_t next_db_ = 0;
  std::mutex mutex_;
  struct Cached {
    BlockingSession session;
    std::uint64_t last_use;
  };
  std::map<std::string, Cached, std::less<>> connections_;  // the most recently used few
  std::uint64_t uses_ = 0;
};

// The process's cluster, started on first use.
Cluster& cluster();

// A gtest Environment that starts the cluster in SetUp and stops it in TearDown.
class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace brindle::test
