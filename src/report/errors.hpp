// Errors for people, and the exit code each one leads to.
#pragma once

#include "conninfo.hpp"
#include "exit_code.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

// One line describing a client error. pg::Error::describe leaves out a
// DETAIL that quotes a failing row, since that row may hold a network's
// password or keys. `table`: what a failed pipelined statement wrote, named
// beside its position.
std::string error_text(const pg::Error& error, std::string_view table = {});

// An error met connecting to `db`; a session refused for code another role
// owns in the database also says how to proceed anyway (db.trust_option).
std::string connect_error_text(const pg::Error& error, const Database& db);

// One line describing a library error; Db errors as above.
std::string error_text(const migrate::MigrateError& error);
// The same, said as coming from `side` ("source" or "target").
std::string error_text(std::string_view side, const migrate::MigrateError& error);

ExitCode exit_code_of(const migrate::MigrateError& error) noexcept;

// One line describing a failure of a move or plan, naming the database it
// came from; `inventory` is what the source held, for the rows left behind.
std::string failure_text(const move::Failure& failure, const Database& source, const Database& target,
                         const move::Inventory* inventory);
ExitCode exit_code_of(const move::Failure& failure) noexcept;

// "30 s", "1500 ms".
// A soju schema that does not fit a move, for people.
std::string schema_text(const move::SchemaCheck& schema);
// "column types differ: "Message".time is ... in the source, ... in the target".
std::string type_differences_text(const std::vector<move::TypeDifference>& types);

std::string seconds_text(std::chrono::milliseconds d);

// Says more about an error a session limit caused (a lock waited for), "" otherwise.
std::string limit_text(const pg::Error& error, const SessionLimits& limits);

// Why a lost COMMIT's outcome could not be seen.
std::string still_committing_text(const SessionLimits& limits);

inline constexpr const char* same_database_text =
    "the source and the target are the same database: moving a user there would delete it";

}  // namespace brindle::cli
