// Error descriptions and the names of error kinds and operations.
#include <brindle/pg.hpp>

#include <algorithm>
#include <array>

namespace brindle::pg {

std::string_view to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::connection: return "connection";
    case ErrorKind::server: return "server";
    case ErrorKind::row_count: return "row count";
    case ErrorKind::decoding: return "decoding";
    case ErrorKind::usage: return "usage";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "unknown";
}

std::string_view to_string(Operation op) noexcept {
  switch (op) {
    case Operation::query: return "query";
    case Operation::query_one: return "query_one";
    case Operation::query_opt: return "query_opt";
    case Operation::execute: return "execute";
  }
  return "unknown";
}

namespace {

// SQLSTATEs whose DETAIL shows the values of the row that failed, or of its
// key (which may be a secret column under a constraint of the server's).
constexpr std::array<std::string_view, 5> row_quoting_states = {
    "23502",  // not_null_violation
    "23503",  // foreign_key_violation
    "23505",  // unique_violation
    "23514",  // check_violation
    "23P01",  // exclusion_violation
};

bool quotes_row(const ErrorFields& f) {
  return std::ranges::find(row_quoting_states, f.sqlstate) != row_quoting_states.end() ||
         f.detail.starts_with("Failing row contains");
}

// Folds line breaks so that a description stays on one line.
void append_one_line(std::string& out, std::string_view text) {
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
}
}  // namespace

std::string Error::describe(std::string_view table) const {
  std::string out;
  out += to_string(kind_);
  out += " error";
  if (!fields_.sqlstate.empty()) {
    out += " ";
    out += fields_.sqlstate;
  }
  out += ": ";
  append_one_line(out, fields_.message);
  auto part = [&](std::string_view label, std::string_view value) {
    if (value.empty()) return;
    out += " (";
    out += label;
    out += ": ";
    append_one_line(out, value);
    out += ")";
  };
  part("detail", quotes_row(fields_) && !fields_.detail.empty()
                     ? std::string_view("(the failing row's values are not shown)")
                     : std::string_view(fields_.detail));
  part("hint", fields_.hint);
  part("constraint", fields_.constraint);
  if (kind_ == ErrorKind::decoding) part("column", fields_.column);
  if (fields_.statement_position != 0) {
    out += " (statement " + std::to_string(fields_.statement_position) + " of the pipeline";
    if (!table.empty()) {
      out += ", on ";
      append_one_line(out, table);
    }
    out += ")";
  }
  return out;
}

}  // namespace brindle::pg
