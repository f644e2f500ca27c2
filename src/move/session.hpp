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
// `deadline` (now: not at all); then the trust check.

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_until(
    const Database& db, std::chrono::steady_clock::time_point deadline);

// What `db`'s statements run under, sent with each BEGIN (see Settings): the lock timeout, so that nothing
// waits on a lock for ever, the statement timeout, and idle_in_transaction_session_timeout off, so that an
// open transaction is not lost while the other side is being written.
Settings settings_of(const Database& db);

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
