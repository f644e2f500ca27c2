// Asking a person for a database's password, as psql and pg_dump do: when
// the server asks for one that was not given (libpq's password file,
// PGPASSWORD and the connection string come first), once per side, only
// when standard input is a terminal and the output is not --json; -W asks
// before connecting, -w never asks.
#pragma once

#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brindle::cli {

// One side's prompt, shared by every session of that side; the move
// layer's sessions call it.
using move::PasswordMode;
using move::PasswordPrompt;

// A prompt in `mode` for the side named `role`, reading a terminal when
// `terminal`; `on_typed` is told what was typed.
std::shared_ptr<PasswordPrompt> password_prompt(std::string role, PasswordMode mode, bool terminal,
                                                std::function<void(const std::string&)> on_typed);

// Writes "Password for the `role`: " to stderr and reads a line from
// standard input, not echoed on a terminal; the event loop goes on meanwhile,
// so a signal ends the wait (nothing then). Nothing at the end of the input.
asio::awaitable<std::optional<std::string>> read_password(std::string_view role);

// A connection error for a server that asked for a password none gave, with
// the ways to give one.
pg::Error with_password_advice(pg::Error error, PasswordMode mode);

}  // namespace brindle::cli
