// Finding out what the two databases hold of one user, so that a move
// reports the state it left as it is, and so that running the same command
// again after an interruption finishes what was left.
#pragma once

#include <brindle/move.hpp>
#include "history.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::move {

// Whether `username` has a row in the database.
asio::awaitable<std::expected<bool, pg::Error>> user_present(pg::Client& client, std::string_view username);

// Whether a COMMIT that failed with `e` may have taken effect: its answer is
// lost when the connection broke while it was in flight.
bool answer_lost(const pg::Error& e);

// What a database was found to hold after a COMMIT whose answer was lost.
// `committing`: the COMMIT was still running after the lock timeout, so
// what it did cannot be seen yet.
enum class Found { yes, no, unreachable, committing };

// What tells, after its answer was lost, whether a COMMIT is done: the
// transaction's id (PostgreSQL 13 on), which means the same on any session
// of the server, behind a pooler too; else the server process that ran it,
// which has ended once it is.
struct Committer {
  int backend = 0;
  std::optional<std::string> xid;
};

// Taken inside the open transaction of `conn`, just before its COMMIT.
asio::awaitable<Committer> committer_of(pg::Connection& conn);

// The same sent ahead with other statements (a BEGIN's): the statement to
// send on `conn`, none before PostgreSQL 13, and the Committer from its answer.
std::optional<pg::Statement> committer_statement(const pg::Connection& conn);
Committer committer_from(const pg::Connection& conn, const std::expected<pg::Result, pg::Error>* answer);

// Whether `username` has a row, asked through `client` (a decorator of
// `conn`) inside the open transaction of `conn`, with the transaction's id
// for its COMMIT in the same round trip: into `committer` when the user is
// not there.
asio::awaitable<std::expected<bool, pg::Error>> user_present(pg::Client& client, std::string_view username,
                                                             const pg::Connection& conn,
                                                             std::optional<Committer>& committer);

// Whether the database holds `username`, asked on a session of its own once
// the COMMIT whose answer was lost is done (a COMMIT still running, on a
// synchronous standby or in deferred triggers, shows only once it is done).
asio::awaitable<Found> holds_user(Sessions& sessions, const Database& db, std::string_view username,
                                  const Committer& committer);

// Those of a move's two sessions.
struct Committers {
  Committer source;
  Committer target;
};

// The target's copy of the user, digested as a move's verification digests it.
// With `history`, the carried tables too, and message ids in the form a
// rewrite keeps when it rewrites them; with `known`, what the target's id
// columns store, as the move wrote them in its transaction (see
// digest_message_ids_as_rewritten), in one round trip fewer.
asio::awaitable<std::expected<Digest, pg::Error>> target_copy(pg::Client& target, const Inventory& inventory,
                                                              const HistoryPlan* history,
                                                              const StoredIds* known = nullptr);

// What target_copy is compared with: the source's digest of what the move
// writes (the scope of `inventory.moves`), with message ids in the form a
// rewrite keeps when `history` rewrites them. Read from the source before the
// move deletes anything, or on a session of the same snapshot.
asio::awaitable<std::expected<Digest, pg::Error>> source_copy(pg::Client& source, const Inventory& inventory,
                                                              const HistoryPlan* history);

// Commits target then source. When a COMMIT's answer is lost (the connection
// broke while it was in flight) it reconnects and finds out whether that
// commit took effect before going on, and sets r.state and r.failure to what
// was found. `source` and `target` are the move's transactions, committed as
// `committers` tell; the Databases are for reconnecting.
asio::awaitable<void> commit_and_establish(Transaction& source, Transaction& target, Sessions& sessions,
                                           const Database& source_db, const Database& target_db,
                                           Committers committers, const Inventory& inventory,
                                           const HistoryPlan* history, MoveOutcome& r);

// After the source's COMMIT of a move failed with `e`, the target holding a
// whole copy: true when the user's deletion took effect all the same (its
// answer was lost: found out as above); otherwise false with r.state and
// r.failure set to what was found (`finishing`: of an interrupted move).
asio::awaitable<bool> source_commit_took_effect(const pg::Error& e, bool finishing, Sessions& sessions,
                                                const Database& source_db, const Committer& committer,
                                                MoveOutcome& r);

}  // namespace brindle::move
