/*
 * Runs SQL over a blocking libpq connection and returns the results as text. Both exec() overloads
 * end in run(), which picks the libpq call by whether parameters were given and turns a failure
 * into an exception. The session owns its connection from construction until it is moved from or
 * destroyed.
 */
#include "support/blocking_session.hpp"

#include "support/cluster.hpp"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace brindle::test {

BlockingSession::BlockingSession(const std::string& conninfo, std::string name)
    : conn_(PQconnectdb(conninfo.c_str())), name_(std::move(name)) {
  // A failed connect still returns an object to be freed, and the destructor doesn't run when the
  // constructor throws. The message is copied first because PQfinish frees it.
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    PQfinish(conn_);
    conn_ = nullptr;
    throw std::runtime_error("connect to " + name_ + ": " + msg);
  }
}

BlockingSession::BlockingSession(const Cluster& cluster, std::string_view db)
    : BlockingSession(cluster.conninfo(db), std::string(db)) {}

// Leaves null behind, so that the moved-from session doesn't close the connection.
BlockingSession::BlockingSession(BlockingSession&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}

BlockingSession::~BlockingSession() {
  if (conn_ != nullptr) PQfinish(conn_);
}

Rows BlockingSession::exec(std::string_view sql) { return run(sql, nullptr); }

Rows BlockingSession::exec(std::string_view sql, const std::vector<Value>& params) {
  return run(sql, &params);
}

int BlockingSession::backend_pid() const { return PQbackendPID(conn_); }

bool BlockingSession::ok() const { return PQstatus(conn_) == CONNECTION_OK; }

Rows BlockingSession::run(std::string_view sql, const std::vector<Value>* params) {
  // libpq needs a terminating NUL, which a string_view doesn't promise.
  const std::string text(sql);
  PGresult* res = nullptr;
  if (params == nullptr) {
    res = PQexec(conn_, text.c_str());
  } else {
    std::vector<const char*> values;
    // The pointers refer to the caller's strings, which outlive the call; a null pointer sends
    // NULL.
    for (auto& p : *params) values.push_back(p ? p->c_str() : nullptr);
    res = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                       nullptr, 0);
  }
  std::unique_ptr<PGresult, void (*)(PGresult*)> guard(res, PQclear);
  // A null result counts as a fatal error here, so it goes to the throw below, where the message
  // comes from the connection.
  const auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string msg = res != nullptr ? PQresultErrorMessage(res) : "";
    if (msg.empty()) msg = PQerrorMessage(conn_);
    throw std::runtime_error("on " + name_ + ": " + msg + "in: " + text.substr(0, 500));
  }
  Rows out;
  // Both counts are 0 for a command without a result set, which gives empty Rows.
  const int n = PQntuples(res);
  const int m = PQnfields(res);
  out.reserve(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) {
    auto& row = out.emplace_back();
    row.reserve(static_cast<std::size_t>(m));
    for (int c = 0; c < m; ++c) {
      if (PQgetisnull(res, r, c))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(
            std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
    }
  }
  return out;
}

}  // namespace brindle::test
