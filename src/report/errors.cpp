/*
 * Turns errors of three layers (the pg client, the migrate library and the move) into text for
 * people, and those of the last two into exit codes. The pg overload of error_text is the base the
 * others build on, adding a side, a step or advice around it. failure_text is the widest: it first
 * answers the failure kinds that have a sentence of their own, and words the rest by the step that
 * failed. The functions keep no state, so the result depends only on the arguments.
 */
#include "errors.hpp"

#include "text.hpp"

#include <variant>

namespace brindle::cli {

std::string error_text(const pg::Error& error, std::string_view table) { return error.describe(table); }

// The advice goes into a copy of the error's fields, and a new error of the same kind is built
// from it. describe() thus lays out the longer hint like any other, and the caller's error stays
// as it was.
std::string connect_error_text(const pg::Error& error, const Database& db) {
  if (db.trust_option.empty() || !move::refused_untrusted_objects(error)) return error_text(error);
  pg::ErrorFields advised = error.fields();
  advised.hint += "; " + db.trust_option + " proceeds anyway, for an operator who knows them";
  return error_text(pg::Error(error.kind(), std::move(advised)));
}

std::string error_text(const migrate::MigrateError& error) {
  // Only the Db alternative wraps a client error; migrate::describe words the other ones, which
  // get no "database: " prefix.
  if (const auto* db = std::get_if<migrate::Db>(&error)) return "database: " + error_text(db->error);
  return migrate::describe(error);
}

// Reads db->error directly instead of calling the overload above, so that the side stands in place
// of "database: " and not before it.
std::string error_text(std::string_view side, const migrate::MigrateError& error) {
  const auto* db = std::get_if<migrate::Db>(&error);
  return std::string(side) + ": " + (db != nullptr ? error_text(db->error) : migrate::describe(error));
}

// Whatever is not one of the two not-found alternatives counts as a database error, including
// alternatives added later.
ExitCode exit_code_of(const migrate::MigrateError& error) noexcept {
  if (std::holds_alternative<migrate::UserNotFound>(error)) return ExitCode::user_not_found;
  if (std::holds_alternative<migrate::NetworkNotFound>(error)) return ExitCode::network_not_found;
  return ExitCode::database;
}

// Whole seconds are shown as such and anything else in milliseconds, so nothing is rounded: 30000
// gives "30 s", 1500 gives "1500 ms" and 0 gives "0 s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string limit_text(const pg::Error& error, const SessionLimits& limits) {
  // PostgreSQL reports 57014 for any cancelled query, a user's cancel request included, so the
  // message must also name the statement timeout before the limit is blamed. A limit of zero is
  // never blamed.
  if (error.sqlstate() == "57014" && limits.statement_timeout.count() > 0 &&
      error.message().find("statement timeout") != std::string_view::npos)
    return "a statement ran longer than " + seconds_text(limits.statement_timeout) +
           " (see --statement-timeout)";
  // 55P03 is PostgreSQL's lock_not_available, which a lock wait that runs out ends with.
  if (error.sqlstate() != "55P03") return "";
  return "waited " + seconds_text(limits.lock_timeout) +
         " for a lock another session holds (see --lock-timeout)";
}

// Callers pass the limits of the side whose COMMIT was lost; its lock timeout is the wait quoted
// here.
std::string still_committing_text(const SessionLimits& limits) {
  return "its session was still running after " + seconds_text(limits.lock_timeout) + " (see --lock-timeout)";
}

std::string type_differences_text(const std::vector<move::TypeDifference>& types) {
  std::vector<std::string> each;
  for (const auto& t : types)
    each.push_back(t.column + " is " + t.source_type + " in the source, " + t.target_type + " in the target");
  return "column types differ: " + join_text(each);
}

// The checks run from most to least basic. Tables the source lacks, or a target without a schema,
// are reported alone; only past those are search_path and type problems gathered into one text. A
// check that found nothing gives "".
std::string schema_text(const move::SchemaCheck& schema) {
  if (!schema.source_lacks.empty()) {
    std::string text = "source: its soju schema lacks " + join_text(schema.source_lacks);
    if (schema.source_version) text += " (schema version " + std::to_string(*schema.source_version) + ")";
    return text + "; upgrade it by starting a current soju on it once";
  }
  if (schema.target_empty) return "the target has no soju schema: start soju once on it, or create it";
  std::vector<std::string> parts;
  for (const auto& h : schema.hidden)
    parts.push_back(std::string(move::side_name(h.side)) + ": its search_path (" + h.search_path +
                    ") does not find soju's tables of schema public by their names (" + join_text(h.tables) +
                    "); set it to start with public, for the role or the database");
  if (!schema.types.empty()) parts.push_back(type_differences_text(schema.types));
  std::string text;
  // The separator goes before each part except the first, which is recognised by the text still
  // being empty.
  for (const auto& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

// The kind alone decides the code; step, side and what was seen afterwards play no part. Differing
// copies, rows left behind and message ids count as refusals, while a user row that survived its
// deletion counts as a database error.
ExitCode exit_code_of(const move::Failure& f) noexcept {
  switch (f.kind) {
    case move::FailureKind::database:
    case move::FailureKind::schema:
    case move::FailureKind::user_kept: return ExitCode::database;
    case move::FailureKind::user_not_found: return ExitCode::user_not_found;
    case move::FailureKind::network_not_found: return ExitCode::network_not_found;
    case move::FailureKind::same_database: return ExitCode::usage;
    case move::FailureKind::left_behind:
    case move::FailureKind::message_ids:
    case move::FailureKind::differs:
    case move::FailureKind::target_differs: return ExitCode::refused;
  }
  // Reached only for a kind the switch does not list. Having no default there lets the compiler
  // warn when a new enumerator is left out.
  return ExitCode::database;
}

std::string failure_text(const move::Failure& f, const Database& source, const Database& target,
                         const move::Inventory* inventory) {
  using move::Afterwards;
  using move::FailureKind;
  using move::Side;
  using move::Step;
  const std::string finishing = f.finishing ? "finishing the move: " : "";
  const std::string side = f.side == Side::none ? "" : std::string(move::side_name(f.side)) + ": ";
  // With no side given this is the target. It matters only for the connecting step and for the
  // limits quoted at the end, the two places that read db.
  const Database& db = f.side == Side::source ? source : target;
  switch (f.kind) {
    case FailureKind::same_database: return same_database_text;
    // Without an inventory the list of tables is empty, but the sentence and its advice still
    // stand.
    case FailureKind::left_behind:
      return "rows under this user would be left behind (" +
             left_behind_text(inventory != nullptr ? inventory->left_behind : std::vector<LeftBehind>{}) +
             "); give --allow-left-behind to move without them";
    case FailureKind::differs: return "verification failed: the target's copy differs from the source's";
    case FailureKind::target_differs:
      return "the target already holds this user, and its copy differs from the source's";
    case FailureKind::user_kept:
      return finishing +
             "source: the user's row is still there after its deletion (a rule or trigger on \"User\" kept "
             "it)";
    case FailureKind::user_not_found:
    case FailureKind::network_not_found:
      // When the library error is absent, the break leads on to the wording by step below; a
      // schema failure without its check does the same.
      if (f.library) return finishing + side + migrate::describe(*f.library);
      break;
    case FailureKind::schema:
      if (f.schema) return schema_text(*f.schema);
      break;
    case FailureKind::message_ids: return unkept_ids_text(f.unkept_ids);
    case FailureKind::database: break;
  }
  // Empty when the failure carries no client error, so the step texts below then end after their
  // colon.
  const std::string e = f.error ? error_text(*f.error, f.table) : std::string();
  switch (f.step) {
    case Step::connecting:
      // The connection string appears in its masked form. connect_error_text takes the place of e
      // here because only this step can need the advice on untrusted objects.
      return "cannot connect to the " + db.role + " (" + db.display +
             "): " + (f.error ? connect_error_text(*f.error, db) : e);
    case Step::carrying_history: return side + "carrying the history: " + e;
    case Step::committing_history: return side + "committing the history: " + e;
    case Step::rewriting_ids: return side + "rewriting message ids: " + e;
    case Step::verifying: return "verifying the target: " + e;
    case Step::checking_deletion: return finishing + side + "checking the deletion: " + e;
    // A failed COMMIT does not tell whether it took effect, so the text adds what a later look at
    // the target found. Outcomes not listed add nothing.
    case Step::committing_target: {
      std::string text = "committing the target failed: " + e;
      switch (f.afterwards) {
        case Afterwards::absent: text += "; checked afterwards: the target does not hold the user"; break;
        case Afterwards::differs:
          text += "; checked afterwards: the target holds a copy that differs from the source's";
          break;
        case Afterwards::still_committing: text += "; " + still_committing_text(target.limits); break;
        default: break;
      }
      return text;
    }
    // The target commits before the source does, so the text says that the copy is already in
    // place. When finishing an earlier move, it speaks only of the source.
    case Step::committing_source: {
      std::string text = (f.finishing ? "finishing the move: committing the source failed: "
                                      : "the target committed, but committing the source failed: ") +
                         e;
      if (f.afterwards == Afterwards::still_there)
        text += "; checked afterwards: the source still holds the user";
      // The source's own limits are quoted, as the target's are for its commit above.
      if (f.afterwards == Afterwards::still_committing) text += "; " + still_committing_text(source.limits);
      return text;
    }
    case Step::statement:
    case Step::writing: break;
  }
  // General form for the remaining steps, for example "finishing the move: source: " followed by
  // the error. Without a side, "database: " stands in its place.
  std::string text = finishing + (f.side == Side::none ? "database: " : side) + e;
  // Session limits are explained only for writes. A lock wait that ran out on the target with a
  // 5000 ms limit adds "; waited 5 s for a lock another session holds (see --lock-timeout)".
  if (f.step == Step::writing && f.error)
    if (const std::string limit = limit_text(*f.error, db.limits); !limit.empty()) text += "; " + limit;
  return text;
}

}  // namespace brindle::cli
