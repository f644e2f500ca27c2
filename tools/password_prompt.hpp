// Asking a person for a database's password, as psql and pg_dump do: when
// the server asks for one that was not given (libpq's password file,
// PGPASSWORD and the connection string come first), once per side, only
// when standard input is a terminal and the output is not --json; -W asks
// before connecting, -w never asks.
#pragma once

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

namespace brindle::cli {

enum class PasswordMode { when_asked, always, never };

// One side's prompt, shared by every session of that side.
struct PasswordPrompt {
  PasswordMode mode = PasswordMode::when_asked;
  bool terminal = false;  // standard input is a terminal, and the output is not JSON
  std::optional<std::string> typed;
  bool asking = false;                               // a session of the side is waiting for the person now
  std::function<void(const std::string&)> on_typed;  // told the password, to keep it out of messages
};

// Writes "Password for the `role`: " to stderr and reads a line from
// standard input, not echoed on a terminal; the event loop goes on meanwhile,
// so a signal ends the wait (nothing then). Nothing at the end of the input.
asio::awaitable<std::optional<std::string>> read_password(std::string_view role);

// A connection error for a server that asked for a password none gave, with
// the ways to give one.
pg::Error with_password_advice(pg::Error error, PasswordMode mode);

}  // namespace brindle::cli
