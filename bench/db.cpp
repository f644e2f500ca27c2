/*
 * Runs blocking libpq calls on an owned connection and passes each result through checked, which
 * takes ownership of it and turns a failure into an exception.
 */
#include "db.hpp"

#include <stdexcept>

namespace brindle::bench {

ResultPtr checked(PGresult* r, PGconn* conn, std::string_view what) {
  // Owned before the test, so a throw frees it too. A null result counts as failed, and COPY
  // statuses are refused as well.
  ResultPtr owned(r);
  const auto status = r != nullptr ? PQresultStatus(r) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string msg = r != nullptr ? PQresultErrorMessage(r) : PQerrorMessage(conn);
    throw std::runtime_error(std::string(what) + ": " + msg);
  }
  return owned;
}

Db::Db(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    std::string msg = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    // The destructor does not run when a constructor throws, so the connection is closed here;
    // PQfinish accepts null.
    PQfinish(conn_);
    conn_ = nullptr;
    throw std::runtime_error("connecting failed: " + msg);
  }
  // Notices ("database ... does not exist, skipping") are not news here.
  PQsetNoticeProcessor(
      conn_, [](void*, const char*) {}, nullptr);
}

Db::~Db() {
  if (conn_ != nullptr) PQfinish(conn_);
}

void Db::exec(std::string_view sql) {
  // A string_view need not be null-terminated, and libpq needs a C string.
  const std::string text(sql);
  checked(PQexec(conn_, text.c_str()), conn_, text.substr(0, 60));
}

ResultPtr Db::exec(std::string_view sql, const std::vector<std::string>& params) {
  const std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  // Null types let the server infer them, and the final 0 asks for text.
  return checked(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                              nullptr, nullptr, 0),
                 conn_, text.substr(0, 60));
}

std::string Db::scalar(std::string_view sql, const std::vector<std::string>& params) {
  auto r = exec(sql, params);
  if (PQntuples(r.get()) < 1) throw std::runtime_error("no row from " + std::string(sql));
  // NULL comes back as an empty string.
  return PQgetvalue(r.get(), 0, 0);
}

std::string with_dbname(const std::string& conninfo, std::string_view db) {
  return conninfo + " dbname=" + std::string(db);
}

}  // namespace brindle::bench
