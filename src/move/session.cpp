#include "session.hpp"

#include "trust_check.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>

namespace brindle::move {
namespace {

// The settings for this session only; the values are bound.
constexpr std::string_view settings_sql =
    "SELECT pg_catalog.set_config('lock_timeout', $1, false), "
    "pg_catalog.set_config('idle_in_transaction_session_timeout', '0', false)";

constexpr std::chrono::milliseconds first_pause{50};
constexpr std::chrono::milliseconds longest_pause{1000};

bool worth_retrying(const pg::Error& e) {
  return e.kind() == pg::ErrorKind::connection && (e.sqlstate() == "53300" || e.sqlstate() == "57P03");
}

// Spreads the retries of many jobs apart: half the pause, plus up to the other half.
// Cut short when the awaiting coroutine is cancelled; false then.
asio::awaitable<bool> sleep_jittered(std::chrono::milliseconds pause) {
  thread_local std::minstd_rand jitter{std::random_device{}()};
  const auto wait = pause / 2 + std::chrono::milliseconds(jitter() % (pause.count() / 2 + 1));
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  co_return !ec && cs.cancelled() == asio::cancellation_type::none;
}

pg::Error cancelled() { return pg::Error(pg::ErrorKind::cancelled, "connecting was cancelled"); }

class DefaultSessions final : public Sessions {
 public:
  asio::awaitable<std::expected<pg::Connection, pg::Error>> open(
      const Database& db, std::chrono::steady_clock::time_point retry_until) override {
    return connect_until(db, retry_until);
  }
};

}  // namespace

Sessions& default_sessions() noexcept {
  static DefaultSessions sessions;
  return sessions;
}

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_session(Sessions& sessions,
                                                                          const Database& db) {
  co_return co_await sessions.open(db, std::chrono::steady_clock::now() + db.limits.connect_timeout);
}

asio::awaitable<std::expected<SessionPair, SideError>> connect_pair(Sessions& sessions,
                                                                    const Database& source,
                                                                    const Database& target) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(source.limits.connect_timeout, target.limits.connect_timeout);
  auto pause = first_pause;
  for (;;) {
    auto s = co_await sessions.open(source, deadline);
    if (!s) co_return std::unexpected(SideError{"source", std::move(s.error())});
    // The target without retrying while the source's slot is held: many jobs
    // each holding one slot and waiting for another would wait each other out.
    auto t = co_await sessions.open(target, Clock::now());
    if (t) co_return SessionPair{std::move(*s), std::move(*t)};
    if (!worth_retrying(t.error()) || Clock::now() + pause >= deadline)
      co_return std::unexpected(SideError{"target", std::move(t.error())});
    s->close();
    if (!co_await sleep_jittered(pause)) co_return std::unexpected(SideError{"target", cancelled()});
    pause = std::min(pause * 2, longest_pause);
  }
}

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_until(
    const Database& db, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  const SessionLimits& limits = db.limits;
  auto pause = first_pause;
  for (;;) {
    auto conn = co_await pg::Connection::connect(db.conninfo, {.connect_timeout = limits.connect_timeout});
    if (!conn) {
      if (!worth_retrying(conn.error()) || Clock::now() + pause >= deadline)
        co_return std::unexpected(std::move(conn.error()));
      if (!co_await sleep_jittered(pause)) co_return std::unexpected(cancelled());
      pause = std::min(pause * 2, longest_pause);
      continue;
    }
    // Before anything else runs on the session, the settings included.
    if (!db.trust_objects) {
      auto untrusted = co_await find_untrusted_objects(*conn);
      if (!untrusted) co_return std::unexpected(std::move(untrusted.error()));
      if (!untrusted->empty()) co_return std::unexpected(untrusted_objects_error(*untrusted));
    }
    const std::string lock = std::to_string(limits.lock_timeout.count()) + "ms";
    const std::array<pg::Param, 1> params = {pg::param(lock)};
    if (auto set = co_await conn->query_one(settings_sql, params); !set)
      co_return std::unexpected(std::move(set.error()));
    co_return std::move(*conn);
  }
}

}  // namespace brindle::move
