/*
 * Turns client and library errors into text and exit codes, unwrapping a database error to
 * describe the client error inside it.
 */
#include "errors.hpp"

#include <variant>

namespace brindle::cli {

std::string error_text(const pg::Error& error) { return error.describe(); }

std::string error_text(const migrate::MigrateError& error) {
  if (const auto* db = std::get_if<migrate::Db>(&error)) return "database: " + error_text(db->error);
  return migrate::describe(error);
}

// The side takes the place of the "database: " prefix, giving "target: ..." and not "target:
// database: ...".
std::string error_text(std::string_view side, const migrate::MigrateError& error) {
  const auto* db = std::get_if<migrate::Db>(&error);
  return std::string(side) + ": " + (db != nullptr ? error_text(db->error) : migrate::describe(error));
}

ExitCode exit_code_of(const migrate::MigrateError& error) noexcept {
  if (std::holds_alternative<migrate::UserNotFound>(error)) return ExitCode::user_not_found;
  if (std::holds_alternative<migrate::NetworkNotFound>(error)) return ExitCode::network_not_found;
  // Every remaining alternative, Db among them, ends here.
  return ExitCode::database;
}

}  // namespace brindle::cli
