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
#include <optional>
#include <string>

namespace brindle::move {

// Connects to `db` through `sessions`, retrying a full server until the
// connect timeout has passed since the first attempt.
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_session(Sessions& sessions,
                                                                          const Database& db);

// The default Sessions: a refusal because the server is full (53300) or not
// yet accepting connections (57P03) is retried with growing pauses until
// `deadline` (now: not at all); then the trust check, unless `check` is false.
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_until(
    const Database& db, std::chrono::steady_clock::time_point deadline, bool check = true);

// A session whose trust check may still be to make (`check_pending`): its
// holder sends untrusted_objects_sql with its first statements, reads the
// answer (trust_verdict) before anything else is done with it, and closes it
// rather than give it back unless the answer was clean.
struct UncheckedSession {
  pg::Connection connection;
  bool check_pending = false;
};

// Sessions that can hand out a session before its trust check, so that the
// check shares its holder's first round trip (the default and the pool).
class DeferringSessions : public Sessions {
 public:
  virtual asio::awaitable<std::expected<UncheckedSession, pg::Error>> open_unchecked(
      const Database& db, std::chrono::steady_clock::time_point retry_until) = 0;
};

// From `sessions`' unchecked entry when it has one; else from open(), checked.
asio::awaitable<std::expected<UncheckedSession, pg::Error>> unchecked_session(
    Sessions& sessions, const Database& db, std::chrono::steady_clock::time_point retry_until);

// The trust check's statement, and what its answer says: nothing when the
// session may be used, else the refusal (or the check's own failure).
pg::Statement trust_check_statement();
std::optional<pg::Error> trust_verdict(const std::expected<pg::Result, pg::Error>& answer);

// Makes a pending check on its own (one round trip); clean: no longer pending.
asio::awaitable<std::optional<pg::Error>> check_now(UncheckedSession& session);

// What `db`'s statements run under, sent with each BEGIN (see Settings): the lock timeout, so that nothing
// waits on a lock for ever, the statement timeout, and idle_in_transaction_session_timeout off, so that an
// open transaction is not lost while the other side is being written.
Settings settings_of(const Database& db);

struct SessionPair {
  UncheckedSession source;
  UncheckedSession target;
};

// Both sessions of a move, their checks possibly pending when both connected
// (a failure's answer is as if each had been checked as it connected). When
// the target refuses because it is full, the source's session is given back
// before trying again, so that many moves at once cannot each hold one
// session while waiting for a second.
asio::awaitable<std::expected<SessionPair, SideError>> connect_pair(Sessions& sessions,
                                                                    const Database& source,
                                                                    const Database& target);

}  // namespace brindle::move
