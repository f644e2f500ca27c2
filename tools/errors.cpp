#include "errors.hpp"

#include <array>
#include <string_view>
#include <variant>

namespace brindle::cli {
namespace {

// SQLSTATEs whose DETAIL shows the values of the row that failed (or of its
// key, which may be a secret column under a constraint of the target's).
constexpr std::array<std::string_view, 5> row_quoting_states = {
    "23502",  // not_null_violation
    "23503",  // foreign_key_violation
    "23505",  // unique_violation
    "23514",  // check_violation
    "23P01",  // exclusion_violation
};

bool quotes_row(const pg::Error& e) {
  for (auto s : row_quoting_states)
    if (e.sqlstate() == s) return true;
  return e.detail().starts_with("Failing row contains");
}

}  // namespace

std::string error_text(const pg::Error& error) {
  if (error.detail().empty() || !quotes_row(error)) return error.describe();
  pg::ErrorFields fields = error.fields();
  fields.detail = "(the failing row's values are not shown)";
  return pg::Error(error.kind(), std::move(fields)).describe();
}

std::string error_text(const migrate::MigrateError& error) {
  if (const auto* db = std::get_if<migrate::Db>(&error)) return "database: " + error_text(db->error);
  return migrate::describe(error);
}

ExitCode exit_code_of(const migrate::MigrateError& error) noexcept {
  if (std::holds_alternative<migrate::UserNotFound>(error)) return ExitCode::user_not_found;
  if (std::holds_alternative<migrate::NetworkNotFound>(error)) return ExitCode::network_not_found;
  return ExitCode::database;
}

}  // namespace brindle::cli
