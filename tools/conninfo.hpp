// Connection strings: where they come from, and how they are shown.
//
// A connection string goes to libpq unchanged, so libpq's PG* variables,
// password file and service file apply as usual. It is never shown as given:
// messages use masked(), which rebuilds it from libpq's own parse with every
// password replaced by "****".
#pragma once

#include <brindle/move.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

using move::SessionLimits;

// One database the program talks to.
struct Database {
  std::string role;      // "source", "target" or "database", for messages
  std::string conninfo;  // as given, asking for UTF8 (see below); only ever passed to libpq
  std::string display;   // masked(conninfo as given)
  SessionLimits limits = {};
  // Run even when the database holds code owned by a role that is neither
  // the connected one nor a superuser (see move::Database).
  bool trust_objects = false;

  // As the move layer takes it.
  move::Database endpoint() const { return {conninfo, limits, trust_objects}; }
};

// The option's value if it was given, else the environment variable's if it
// is set and not empty, else nothing.
std::optional<std::string> option_or_env(const std::optional<std::string>& option, const char* env_name);

Database make_database(std::string role, std::string conninfo);

// The connection string asking for client_encoding UTF8, unless it sets a
// client_encoding itself or PGCLIENTENCODING does: names from the command
// line are UTF-8, and the digest and the target expect UTF-8, whatever the
// databases' encodings.
std::string with_utf8_client_encoding(std::string conninfo);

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
