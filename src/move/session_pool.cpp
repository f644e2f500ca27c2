// Giving sessions back, and the Sessions that keep them for the next
// operation on the same database: a batch's moves then connect, ask for a
// password, check trust and set their timeouts once per session rather than
// once per user. Each operation still runs its own transactions.
#include "session.hpp"
#include "transaction.hpp"

#include <brindle/move.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace brindle::move {

asio::awaitable<void> Sessions::give_back(const Database&, pg::Connection) {
  co_return;  // closed as it goes out of scope
}

namespace {

// Two Databases whose sessions are interchangeable: the same server, role
// and settings.
bool same_sessions(const Database& a, const Database& b) {
  return a.conninfo == b.conninfo && a.connection_defaults == b.connection_defaults &&
         a.limits.lock_timeout == b.limits.lock_timeout &&
         a.limits.statement_timeout == b.limits.statement_timeout &&
         a.limits.lock_timeout_given == b.limits.lock_timeout_given &&
         a.options_set_lock_timeout == b.options_set_lock_timeout && a.trust_objects == b.trust_objects;
}

// A refusal worth trying again: the server (or the role) has no session to
// spare, or is starting up.
bool full(const pg::Error& e) {
  return e.kind() == pg::ErrorKind::connection && (e.sqlstate() == "53300" || e.sqlstate() == "57P03");
}

constexpr std::chrono::milliseconds first_pause{50};
constexpr std::chrono::milliseconds longest_pause{1000};

class SessionPool final : public DeferringSessions {
 public:
  SessionPool(std::size_t per_database, Sessions& opener) : per_database_(per_database), opener_(opener) {}

  asio::awaitable<std::expected<pg::Connection, pg::Error>> open(
      const Database& db, std::chrono::steady_clock::time_point retry_until) override {
    auto session = co_await take(db, retry_until, false);
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return std::move(session->connection);
  }

  // A kept session was checked before it was given back (one whose check
  // is pending or refused is closed instead); a new one comes from the
  // opener's unchecked entry, when it has one.
  asio::awaitable<std::expected<UncheckedSession, pg::Error>> open_unchecked(
      const Database& db, std::chrono::steady_clock::time_point retry_until) override {
    return take(db, retry_until, true);
  }

  asio::awaitable<void> give_back(const Database& db, pg::Connection session) override {
    // A transaction left open (the snapshot reader's read-only one, or one a
    // failure left) is ended here; a session that is busy, pipelined or
    // broken is refused by the rollback and dropped.
    if (!session.idle() && session.is_open() && !session.in_pipeline()) co_await rollback(session);
    if (!session.idle()) co_return;
    const auto waiting = std::find_if(waiters_.begin(), waiters_.end(),
                                      [&](const Waiter* w) { return same_sessions(*w->db, db); });
    if (waiting != waiters_.end()) {
      Waiter* w = *waiting;
      waiters_.erase(waiting);
      w->handed = std::move(session);
      w->timer->cancel();
      co_return;
    }
    Kept* kept = find(db);
    if (kept == nullptr) {
      pool_.push_back({db, {}});
      kept = &pool_.back();
    }
    if (kept->idle.size() < per_database_) kept->idle.push_back(std::move(session));
  }

 private:
  // A kept session, else a new one at once. When the server has none to
  // spare, the kept sessions of other databases are closed (a role's limit
  // spans databases), and the next one given back for `db` is handed over
  // directly, or a new one tried again after a growing pause, until
  // `retry_until`: a session given back goes to a job waiting for one
  // before its own next user, so that no job waits while others take turns.
  // `unchecked`: from the opener's unchecked entry.
  asio::awaitable<std::expected<UncheckedSession, pg::Error>> take(
      const Database& db, std::chrono::steady_clock::time_point retry_until, bool unchecked) {
    thread_local std::minstd_rand jitter{std::random_device{}()};
    auto pause = first_pause;
    for (;;) {
      if (auto kept = take_idle(db)) co_return UncheckedSession{std::move(*kept)};
      std::expected<UncheckedSession, pg::Error> at_once =
          std::unexpected(pg::Error(pg::ErrorKind::usage, ""));
      if (unchecked) {
        at_once = co_await unchecked_session(opener_, db, std::chrono::steady_clock::now());
      } else {
        auto conn = co_await opener_.open(db, std::chrono::steady_clock::now());
        if (conn)
          at_once = UncheckedSession{std::move(*conn)};
        else
          at_once = std::unexpected(std::move(conn.error()));
      }
      if (at_once || !full(at_once.error()) || std::chrono::steady_clock::now() >= retry_until)
        co_return at_once;
      if (close_idle_except(db)) continue;
      const auto wait = std::min<std::chrono::steady_clock::duration>(
          pause / 2 + std::chrono::milliseconds(jitter() % (pause.count() / 2 + 1)),
          retry_until - std::chrono::steady_clock::now());
      asio::steady_timer timer(co_await asio::this_coro::executor, wait);
      Waiter waiter{&db, std::nullopt, &timer};
      waiters_.push_back(&waiter);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(waiters_, &waiter);
      if (waiter.handed) co_return UncheckedSession{std::move(*waiter.handed)};
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(pg::Error(pg::ErrorKind::cancelled, "connecting was cancelled"));
      pause = std::min(pause * 2, longest_pause);
    }
  }

  struct Kept {
    Database db;
    std::vector<pg::Connection> idle;
  };
  struct Waiter {
    const Database* db;
    std::optional<pg::Connection> handed;
    asio::steady_timer* timer;
  };

  Kept* find(const Database& db) {
    const auto it =
        std::find_if(pool_.begin(), pool_.end(), [&](const Kept& k) { return same_sessions(k.db, db); });
    return it == pool_.end() ? nullptr : &*it;
  }

  // The most recently given back first; one the server has closed since is dropped.
  std::optional<pg::Connection> take_idle(const Database& db) {
    Kept* kept = find(db);
    while (kept != nullptr && !kept->idle.empty()) {
      pg::Connection session = std::move(kept->idle.back());
      kept->idle.pop_back();
      if (session.idle()) return session;
    }
    return std::nullopt;
  }

  // Whether any was closed.
  bool close_idle_except(const Database& db) {
    bool closed = false;
    for (Kept& k : pool_) {
      if (same_sessions(k.db, db) || k.idle.empty()) continue;
      k.idle.clear();
      closed = true;
    }
    return closed;
  }

  std::size_t per_database_;
  Sessions& opener_;
  std::vector<Kept> pool_;
  std::vector<Waiter*> waiters_;  // in the order they began waiting
};

}  // namespace

std::unique_ptr<Sessions> pooled_sessions(std::size_t per_database, Sessions& opener) {
  return std::make_unique<SessionPool>(per_database, opener);
}

}  // namespace brindle::move
