// Connection strings: where they come from, and how they are shown.
//
// A connection string goes to libpq unchanged, so libpq's PG* variables,
// password file and service file apply as usual. It is never shown as given:
// messages use masked(), which rebuilds it from libpq's own parse with every
// password replaced by "****".
#pragma once

#include <brindle/move.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::cli {

using move::PasswordPrompt;
using move::SessionLimits;

// One database the program talks to.
struct Database {
  std::string role;      // "source", "target" or "database", for messages
  std::string conninfo;  // as given; only ever passed to libpq, beside connection_defaults()
  std::string display;   // masked(conninfo)
  SessionLimits limits = {};
  // Run even when the database holds code owned by a role that is neither
  // the connected one nor a superuser (see move::Database).
  bool trust_objects = false;
  // A lock_timeout the connection string's options (or PGOPTIONS) set.
  std::optional<std::string> options_lock_timeout;
  // Asking for the password; shared by the copies of one side. None: never asked.
  std::shared_ptr<PasswordPrompt> password;
  // How this front end's users trust a database's objects, named in the
  // advice of a session refused for them: the program's flag. Empty for a
  // front end that has no such setting.
  std::string trust_option = "--trust-database-objects";

  // As the move layer takes it.
  move::Database endpoint() const;
};

// The option's value if it was given, else the environment variable's if it
// is set and not empty, else nothing.
std::optional<std::string> option_or_env(const std::optional<std::string>& option, const char* env_name);

Database make_database(std::string role, std::string conninfo);

// The parameters every session connects with unless its connection string
// sets them, given to libpq beside the string (never added to its text):
// client_encoding UTF8, unless PGCLIENTENCODING chooses (names from the
// command line are UTF-8, and the digest and the target expect UTF-8,
// whatever the databases' encodings); and "brindle" as the
// application_name when neither the string nor PGAPPNAME names one.
std::vector<std::pair<std::string, std::string>> connection_defaults();

// The lock_timeout that the options of `conninfo` set ("-c lock_timeout=5s",
// "--lock-timeout=5s"), or those of PGOPTIONS when the string gives none.
std::optional<std::string> lock_timeout_in_options(std::string_view conninfo);

// Why libpq cannot parse the connection string, or nothing when it can. The
// reason is libpq's own, with every quoted piece that is not a keyword
// replaced by "...", since libpq quotes parts of the string there (a URI's
// password among them).
std::optional<std::string> conninfo_problem(std::string_view conninfo);

// The connection string as keyword=value pairs, passwords shown as "****".
// A URI is shown in the same form. A string libpq cannot parse is not shown.
std::string masked(std::string_view conninfo);

// The secret values in a connection string (password, sslpassword), decoded
// as libpq reads them.
std::vector<std::string> secrets_of(std::string_view conninfo);

}  // namespace brindle::cli
