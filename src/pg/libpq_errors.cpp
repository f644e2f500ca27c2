/*
 * Turns libpq's failure reports into Error values, from a result's fields when there is a result,
 * otherwise from the connection's message. The text is copied, so an Error outlives the PQclear or
 * PQfinish that follows, but it must be built before either call.
 */
#include "pg/libpq_errors.hpp"

namespace brindle::pg::detail {

namespace {
// A null, meaning the field is absent, becomes an empty string, which the fallbacks in
// result_error test for.
std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v != nullptr ? std::string(v) : std::string();
}
}  // namespace

// libpq ends its messages with a newline: "timeout\n" becomes "timeout", and null becomes empty.
std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Error connection_error(PGconn* conn, std::string_view fallback) {
  std::string msg = conn != nullptr ? trimmed(PQerrorMessage(conn)) : std::string();
  if (msg.empty()) msg = std::string(fallback);
  return Error(ErrorKind::connection, std::move(msg));
}

Error result_error(const PGresult* r, PGconn* conn) {
  ErrorFields f;
  f.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  // Older servers send only the severity in their own language.
  if (f.severity.empty()) f.severity = field(r, PG_DIAG_SEVERITY);
  f.sqlstate = field(r, PG_DIAG_SQLSTATE);
  f.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  // Errors libpq raises itself have no fields, only a message.
  if (f.message.empty()) f.message = trimmed(PQresultErrorMessage(r));
  f.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  f.hint = field(r, PG_DIAG_MESSAGE_HINT);
  f.position = field(r, PG_DIAG_STATEMENT_POSITION);
  f.internal_position = field(r, PG_DIAG_INTERNAL_POSITION);
  f.internal_query = field(r, PG_DIAG_INTERNAL_QUERY);
  f.context = field(r, PG_DIAG_CONTEXT);
  f.schema = field(r, PG_DIAG_SCHEMA_NAME);
  f.table = field(r, PG_DIAG_TABLE_NAME);
  f.column = field(r, PG_DIAG_COLUMN_NAME);
  f.datatype = field(r, PG_DIAG_DATATYPE_NAME);
  f.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  f.source_file = field(r, PG_DIAG_SOURCE_FILE);
  f.source_line = field(r, PG_DIAG_SOURCE_LINE);
  f.source_function = field(r, PG_DIAG_SOURCE_FUNCTION);
  // The connection's status decides the kind, so a connection error can still carry the server's
  // SQLSTATE.
  const auto kind = PQstatus(conn) == CONNECTION_BAD ? ErrorKind::connection : ErrorKind::server;
  return Error(kind, std::move(f));
}

Error cancelled_error() { return Error(ErrorKind::cancelled, "the statement was cancelled"); }

}  // namespace brindle::pg::detail
