#include "converge.hpp"

#include "message_ids.hpp"
#include "prefetched_source.hpp"
#include "session.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>

namespace brindle::move {
namespace {

constexpr std::string_view user_present_sql =
    R"(SELECT 1 AS present FROM public."User" WHERE username OPERATOR(pg_catalog.=) $1::pg_catalog.text)";

// Not this session itself, which may have been given the ended one's pid.
constexpr std::string_view backend_running_sql =
    "SELECT 1 AS running FROM pg_catalog.pg_stat_activity WHERE pid OPERATOR(pg_catalog.=) $1 "
    "AND pid OPERATOR(pg_catalog.<>) pg_catalog.pg_backend_pid()";

// A transaction's id, taken inside it before its COMMIT, and what became
// of it, asked on any session of the same server.
constexpr std::string_view transaction_id_sql =
    "SELECT pg_catalog.pg_current_xact_id()::pg_catalog.text AS xid";
constexpr std::string_view transaction_status_sql =
    "SELECT pg_catalog.pg_xact_status($1::pg_catalog.xid8) AS status";
// pg_current_xact_id and pg_xact_status are PostgreSQL 13's.
constexpr int transaction_ids_since = 130000;

constexpr std::chrono::milliseconds settle_pause{20};

asio::awaitable<void> pause_briefly() {
  asio::steady_timer pause(co_await asio::this_coro::executor, settle_pause);
  boost::system::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Waits on `conn` until the transaction `xid` is no longer in progress:
// committed, aborted, or too old for the server to tell. Bounded by the
// lock timeout (0: as long as it takes), false after it. Unlike a server
// process, a transaction id means the same behind a pooler.
asio::awaitable<std::expected<bool, pg::Error>> transaction_ended(pg::Connection& conn,
                                                                  const std::string& xid,
                                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::array<pg::Param, 1> params = {pg::param(xid)};
  for (;;) {
    auto status = co_await conn.query_one(transaction_status_sql, params);
    if (!status) co_return std::unexpected(std::move(status.error()));
    auto text = (*status)[0].get<std::optional<std::string>>("status");
    if (!text) co_return std::unexpected(std::move(text.error()));
    if (*text != "in progress") co_return true;
    if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await pause_briefly();
  }
}

// Waits on `conn` until server process `backend` has ended: after a lost
// COMMIT answer it finishes its COMMIT, then sees its connection closed and
// exits. Bounded by the lock timeout (0: as long as it takes), false after
// it. Behind a pooler the process is not the server's, and is not found.
asio::awaitable<std::expected<bool, pg::Error>> backend_ended(pg::Connection& conn, int backend,
                                                              std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::array<pg::Param, 1> params = {pg::param(static_cast<std::int32_t>(backend))};
  for (;;) {
    auto running = co_await conn.query_opt(backend_running_sql, params);
    if (!running) co_return std::unexpected(std::move(running.error()));
    if (running->empty()) co_return true;
    if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await pause_briefly();
  }
}

// A session on `db` once the COMMIT `committer` sent has ended, or what
// stood in the way: known by its transaction id when the server gave one,
// else by its server process having ended.
asio::awaitable<std::expected<pg::Connection, Found>> settled_session(Sessions& sessions, const Database& db,
                                                                      const Committer& committer) {
  auto conn = co_await connect_session(sessions, db);
  if (!conn) co_return std::unexpected(Found::unreachable);
  // Its reads run outside a transaction.
  if (auto set = co_await set_for_session(*conn, settings_of(db)); !set)
    co_return std::unexpected(Found::unreachable);
  if (!committer.xid && committer.backend == 0) co_return std::move(*conn);
  std::expected<bool, pg::Error> ended;
  if (committer.xid)
    ended = co_await transaction_ended(*conn, *committer.xid, db.limits.lock_timeout);
  else
    ended = co_await backend_ended(*conn, committer.backend, db.limits.lock_timeout);
  if (!ended) co_return std::unexpected(Found::unreachable);
  if (!*ended) co_return std::unexpected(Found::committing);
  co_return std::move(*conn);
}

// On a fresh session: does the target hold the user, with the content the
// source had? A copy that differs counts as not whole.
asio::awaitable<Found> target_holds_copy(Sessions& sessions, const Database& db, const Committer& committer,
                                         const Inventory& inventory, const HistoryPlan* history,
                                         bool& differs) {
  auto conn = co_await settled_session(sessions, db, committer);
  if (!conn) co_return conn.error();
  auto present = co_await user_present(*conn, inventory.username);
  if (!present) co_return Found::unreachable;
  if (!*present) co_return Found::no;
  auto copy = co_await target_copy(*conn, inventory, history);
  if (!copy) co_return Found::unreachable;
  differs = *copy != inventory.moves;
  co_return Found::yes;
}

}  // namespace

std::optional<pg::Statement> committer_statement(const pg::Connection& conn) {
  if (conn.server_version() < transaction_ids_since) return std::nullopt;
  return pg::Statement{pg::Operation::query_one, transaction_id_sql};
}

Committer committer_from(const pg::Connection& conn, const std::expected<pg::Result, pg::Error>* answer) {
  Committer c{.backend = conn.backend_pid()};
  if (answer != nullptr && *answer)
    if (auto xid = (**answer)[0].get<std::string>("xid")) c.xid = std::move(*xid);
  return c;
}

asio::awaitable<Committer> committer_of(pg::Connection& conn) {
  Committer c{.backend = conn.backend_pid()};
  if (conn.server_version() < transaction_ids_since) co_return c;
  // A failure here fails the transaction, and so its COMMIT, which says why.
  if (auto id = co_await conn.query_one(transaction_id_sql))
    if (auto xid = (*id)[0].get<std::string>("xid")) c.xid = std::move(*xid);
  co_return c;
}

bool answer_lost(const pg::Error& e) {
  return e.kind() == pg::ErrorKind::connection || e.kind() == pg::ErrorKind::cancelled;
}

asio::awaitable<Found> holds_user(Sessions& sessions, const Database& db, std::string_view username,
                                  const Committer& committer) {
  auto conn = co_await settled_session(sessions, db, committer);
  if (!conn) co_return conn.error();
  auto present = co_await user_present(*conn, username);
  if (!present) co_return Found::unreachable;
  co_return *present ? Found::yes : Found::no;
}

asio::awaitable<std::expected<bool, pg::Error>> user_present(pg::Client& client, std::string_view username) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  auto r = co_await client.query_opt(user_present_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return !r->empty();
}

asio::awaitable<std::expected<bool, pg::Error>> user_present(pg::Client& client, std::string_view username,
                                                             const pg::Connection& conn,
                                                             std::optional<Committer>& committer) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  std::vector<pg::Statement> batch = {{pg::Operation::query_opt, user_present_sql, params}};
  if (auto id = committer_statement(conn)) batch.push_back(*id);
  auto answers = co_await client.batch(batch);
  if (answers.empty()) co_return std::unexpected(pg::Error(pg::ErrorKind::usage, "a batch came back short"));
  if (!answers[0]) co_return std::unexpected(std::move(answers[0].error()));
  const bool present = !answers[0]->empty();
  if (!present) committer = committer_from(conn, answers.size() > 1 ? &answers[1] : nullptr);
  co_return present;
}

namespace {

// Unless the inventory counted no messages in what moves: then every db id
// ranks 0, and no rank is read.
bool holds_messages(const Inventory& inventory) {
  return std::none_of(inventory.moves.tables.begin(), inventory.moves.tables.end(),
                      [](const auto& t) { return t.table == migrate::carried::message.name && t.rows == 0; });
}

// What a move compares, read from `client` in `scope`: the library's tables
// and the carried ones, hashed as both servers hash alike; the tables holding
// message ids only counted at first, then digested once, in the form a
// rewrite keeps, when the move rewrites them.
asio::awaitable<std::expected<Digest, pg::Error>> read_compared(pg::Client& client,
                                                                const HistoryPlan* history, DigestScope scope,
                                                                migrate::DigestForm form,
                                                                const StoredIds* known, bool ranked) {
  auto digest = co_await migrate::read_digest(client, scope, form);
  if (!digest || history == nullptr) co_return digest;
  auto more = co_await read_history_digest(client, *history, scope);
  if (!more) co_return std::unexpected(std::move(more.error()));
  digest->tables.insert(digest->tables.end(), more->begin(), more->end());
  if (auto ids = co_await digest_message_ids_as_rewritten(client, *history, scope, *digest, known, ranked);
      !ids)
    co_return std::unexpected(std::move(ids.error()));
  co_return digest;
}

// The same in two round trips (three when db ids are ranked, as they are
// unless `ranked` is false, the scope known to hold no messages): the library's
// digest, the carried tables' and the stored message ids need none of each
// other's answers, and nothing is written between them, so they are read
// ahead in one batch; the digest of the ids as rewritten needs what is stored.
// With what is stored `known`, that digest is in the batch too (one round
// trip; two when db ids are ranked).
asio::awaitable<std::expected<Digest, pg::Error>> compared_copy(pg::Client& client,
                                                                const HistoryPlan* history, DigestScope scope,
                                                                const StoredIds* known, bool ranked) {
  const bool rewrites = history != nullptr && rewrites_message_ids(*history);
  const migrate::DigestForm form{.hash = history != nullptr ? history->row_hash : RowHash::text,
                                 .message_ids_counted = rewrites};
  if (history == nullptr) co_return co_await read_compared(client, history, scope, form, known, ranked);
  auto plan = co_await first_reads([&](pg::Client& r) -> asio::awaitable<void> {
    [[maybe_unused]] auto digest = co_await migrate::read_digest(r, scope, form);
    [[maybe_unused]] auto more = co_await read_history_digest(r, *history, scope);
    Digest ids;
    [[maybe_unused]] auto stored =
        co_await digest_message_ids_as_rewritten(r, *history, scope, ids, known, ranked);
  });
  PrefetchedSource ahead(client, std::move(plan));
  co_return co_await read_compared(ahead, history, scope, form, known, ranked);
}

}  // namespace

asio::awaitable<std::expected<Digest, pg::Error>> source_copy(pg::Client& source, const Inventory& inventory,
                                                              const HistoryPlan* history) {
  // What the move writes: the kept network alone for a reverse migration,
  // with no network-less subscriptions; everything of the user otherwise.
  std::optional<std::int32_t> network;
  if (inventory.kept) network = inventory.networks[*inventory.kept].id;
  const DigestScope scope{inventory.username, network, !inventory.reverse()};
  co_return co_await compared_copy(source, history, scope, nullptr, holds_messages(inventory));
}

asio::awaitable<std::expected<Digest, pg::Error>> target_copy(pg::Client& target, const Inventory& inventory,
                                                              const HistoryPlan* history,
                                                              const StoredIds* known) {
  // The target holds only what the move wrote.
  const DigestScope scope{inventory.username, std::nullopt, !inventory.reverse()};
  co_return co_await compared_copy(target, history, scope, known, holds_messages(inventory));
}

asio::awaitable<void> commit_and_establish(Transaction& source, Transaction& target, Sessions& sessions,
                                           const Database& source_db, const Database& target_db,
                                           Committers committers, const Inventory& inventory,
                                           const HistoryPlan* history, MoveOutcome& r) {
  if (auto t = co_await target.commit(); !t) {
    auto fail = [&](MoveState state, Afterwards afterwards) {
      r.state = state;
      r.failure = Failure{.step = Step::committing_target,
                          .side = Side::target,
                          .error = std::move(t.error()),
                          .afterwards = afterwards};
    };
    if (!answer_lost(t.error())) {
      co_await source.rollback();
      co_return fail(MoveState::rolled_back, Afterwards::not_asked);
    }
    bool differs = false;
    switch (co_await target_holds_copy(sessions, target_db, committers.target, inventory, history, differs)) {
      case Found::no: co_await source.rollback(); co_return fail(MoveState::rolled_back, Afterwards::absent);
      case Found::unreachable:
        co_await source.rollback();
        co_return fail(MoveState::target_unknown, Afterwards::unreachable);
      case Found::committing:
        co_await source.rollback();
        co_return fail(MoveState::target_unknown, Afterwards::still_committing);
      case Found::yes:
        if (differs) {
          co_await source.rollback();
          co_return fail(MoveState::in_both_differing, Afterwards::differs);
        }
        break;  // it took effect: go on to the source
    }
  }

  if (auto s = co_await source.commit(); !s) {
    if (!co_await source_commit_took_effect(s.error(), false, sessions, source_db, committers.source, r))
      co_return;
  }
  r.state = MoveState::moved;
}

asio::awaitable<bool> source_commit_took_effect(const pg::Error& e, bool finishing, Sessions& sessions,
                                                const Database& source_db, const Committer& committer,
                                                MoveOutcome& r) {
  auto fail = [&](MoveState state, Afterwards afterwards) {
    r.state = state;
    r.failure = Failure{.step = Step::committing_source,
                        .side = Side::source,
                        .error = e,
                        .finishing = finishing,
                        .afterwards = afterwards};
    return false;
  };
  if (!answer_lost(e)) co_return fail(MoveState::in_both, Afterwards::not_asked);
  switch (co_await holds_user(sessions, source_db, r.username, committer)) {
    case Found::no: co_return true;  // the deletion took effect
    case Found::yes: co_return fail(MoveState::in_both, Afterwards::still_there);
    case Found::unreachable: break;
    case Found::committing: co_return fail(MoveState::source_unknown, Afterwards::still_committing);
  }
  co_return fail(MoveState::source_unknown, Afterwards::unreachable);
}

}  // namespace brindle::move
