// brindle's own database sessions: connecting within the connect timeout
// (retrying a server that is full or starting up), and the session settings
// every command runs under.
#pragma once

#include "conninfo.hpp"
#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace brindle::cli {

// Connects to `db`. A refusal because the server is full (53300) or not yet
// accepting connections (57P03) is retried with growing pauses until the
// connect timeout has passed since the first attempt. The session then has
// lock_timeout set to the lock timeout and idle_in_transaction_session_timeout
// off, so that it neither waits on a lock for ever nor loses its open
// transaction while the other side is being written.
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_session(const Database& db);

// The same, retrying until `deadline` (now: not at all).
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_until(
    const Database& db, std::chrono::steady_clock::time_point deadline);

struct SessionPair {
  pg::Connection source;
  pg::Connection target;
};

// Both sessions of a move. When the target refuses because it is full, the
// source's session is given back before trying again, so that many moves at
// once cannot each hold one session while waiting for a second.
asio::awaitable<std::expected<SessionPair, SideError>> connect_pair(const Database& source,
                                                                    const Database& target);

// "30 s", "1500 ms".
std::string seconds_text(std::chrono::milliseconds d);

// Says more about an error a session limit caused (a lock waited for), "" otherwise.
std::string limit_text(const pg::Error& error, const SessionLimits& limits);

}  // namespace brindle::cli
