// Blocking libpq helpers for setting up and inspecting the benchmark's
// databases. Failures throw std::runtime_error with the server's message.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::bench {

struct ResultDeleter {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

class Db {
 public:
  explicit Db(const std::string& conninfo);
  Db(Db&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Db& operator=(Db&&) = delete;
  ~Db();

  PGconn* get() const noexcept { return conn_; }

  // One or more statements without parameters.
  void exec(std::string_view sql);
  // One statement with text parameters; returns its (text) result.
  ResultPtr exec(std::string_view sql, const std::vector<std::string>& params);
  // The first column of the first row as text.
  std::string scalar(std::string_view sql, const std::vector<std::string>& params = {});

 private:
  PGconn* conn_ = nullptr;
};

// Throws unless `r` is a successful command or query result.
ResultPtr checked(PGresult* r, PGconn* conn, std::string_view what);

// `conninfo` with `dbname` set to `db` (appended; libpq takes the last value).
std::string with_dbname(const std::string& conninfo, std::string_view db);

}  // namespace brindle::bench
