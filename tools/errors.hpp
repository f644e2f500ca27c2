// Errors for people, and the exit code each one leads to.
#pragma once

#include "exit_code.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <string>
#include <string_view>

namespace brindle::cli {

// One line describing a client error. pg::Error::describe leaves out a
// DETAIL that quotes a failing row, since that row may hold a network's
// password or keys.
std::string error_text(const pg::Error& error);

// One line describing a library error; Db errors as above.
std::string error_text(const migrate::MigrateError& error);
// The same, said as coming from `side` ("source" or "target").
std::string error_text(std::string_view side, const migrate::MigrateError& error);

ExitCode exit_code_of(const migrate::MigrateError& error) noexcept;

}  // namespace brindle::cli
