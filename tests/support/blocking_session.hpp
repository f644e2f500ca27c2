// A blocking libpq session for setting up and checking data, and for holding
// a lock or an open transaction while the code under test runs. Not the code
// under test: that uses pg::Connection. Failures throw std::runtime_error
// with the server's message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace brindle::test {

using Value = std::optional<std::string>;  // one text value; NULL is nullopt
using Rows = std::vector<std::vector<Value>>;

class Cluster;

class BlockingSession {
 public:
  // Connects with a libpq connection string; `name` says what it is in errors.
  BlockingSession(const std::string& conninfo, std::string name);
  // A session on database `db` of `cluster`.
  BlockingSession(const Cluster& cluster, std::string_view db);
  BlockingSession(BlockingSession&& other) noexcept;
  BlockingSession& operator=(BlockingSession&&) = delete;
  BlockingSession(const BlockingSession&) = delete;
  BlockingSession& operator=(const BlockingSession&) = delete;
  ~BlockingSession();

  // Runs one or more statements; the text result of the last.
  Rows exec(std::string_view sql);
  // Runs one statement with text parameters ($1, ...; nullopt is NULL).
  Rows exec(std::string_view sql, const std::vector<Value>& params);

  int backend_pid() const;
  bool ok() const;  // the connection is still up
  pg_conn* native() const noexcept { return conn_; }

 private:
  Rows run(std::string_view sql, const std::vector<Value>* params);

  pg_conn* conn_ = nullptr;
  std::string name_;
};

}  // namespace brindle::test
