// brindle's own database sessions: connecting within the connect timeout
// (retrying a server that is full or starting up), and the session settings
// every command runs under.
#pragma once

#include <brindle/move.hpp>
#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace brindle::move {

// Connects to `db` through `sessions`, retrying a full server until the
// connect timeout has passed since the first attempt.
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_session(Sessions& sessions,
                                                                          const Database& db);

// The default Sessions: a refusal because the server is full (53300) or not
// yet accepting connections (57P03) is retried with growing pauses until
// `deadline` (now: not at all). The session then has lock_timeout set to the
// lock timeout and idle_in_transaction_session_timeout off, so that it
// neither waits on a lock for ever nor loses its open transaction while the
// other side is being written.
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_until(
    const Database& db, std::chrono::steady_clock::time_point deadline);

struct SessionPair {
  pg::Connection source;
  pg::Connection target;
};

// Both sessions of a move. When the target refuses because it is full, the
// source's session is given back before trying again, so that many moves at
// once cannot each hold one session while waiting for a second.
asio::awaitable<std::expected<SessionPair, SideError>> connect_pair(Sessions& sessions,
                                                                    const Database& source,
                                                                    const Database& target);

}  // namespace brindle::move
