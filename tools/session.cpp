#include "session.hpp"

#include "password_prompt.hpp"
#include "trust_check.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace brindle::cli {
namespace {

// The settings for this session only; the values are bound. A NULL lock
// timeout keeps the one the session started with (from the connection
// string's options).
constexpr std::string_view settings_sql =
    "SELECT pg_catalog.set_config('lock_timeout', COALESCE($1, pg_catalog.current_setting('lock_timeout')), "
    "false), pg_catalog.set_config('idle_in_transaction_session_timeout', '0', false), "
    "pg_catalog.set_config('statement_timeout', $2, false)";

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

// Asks for the side's password; the error when none came: cancelled by a
// signal, or the input ended first.
asio::awaitable<std::optional<pg::Error>> ask(PasswordPrompt& prompt, const std::string& role) {
  prompt.asking = true;
  auto typed = co_await read_password(role);
  prompt.asking = false;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return cancelled();
  if (!typed)
    co_return pg::Error(pg::ErrorKind::connection,
                        "no password was given: standard input ended before a line was typed");
  if (prompt.on_typed) prompt.on_typed(*typed);
  prompt.typed = std::move(*typed);
  co_return std::nullopt;
}

}  // namespace

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_session(const Database& db) {
  co_return co_await connect_until(db, std::chrono::steady_clock::now() + db.limits.connect_timeout);
}

asio::awaitable<std::expected<SessionPair, SideError>> connect_pair(const Database& source,
                                                                    const Database& target) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::max(source.limits.connect_timeout, target.limits.connect_timeout);
  auto pause = first_pause;
  for (;;) {
    auto s = co_await connect_until(source, deadline);
    if (!s) co_return std::unexpected(SideError{"source", std::move(s.error())});
    // The target without retrying while the source's slot is held: many jobs
    // each holding one slot and waiting for another would wait each other out.
    auto t = co_await connect_until(target, Clock::now());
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
  PasswordPrompt* const prompt = db.password.get();
  if (prompt != nullptr && prompt->mode == PasswordMode::always && !prompt->typed) {
    std::optional<pg::Error> none = co_await ask(*prompt, db.role);
    if (none) co_return std::unexpected(std::move(*none));
  }
  for (;;) {
    // A local, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
    pg::ConnectOptions options{.connect_timeout = limits.connect_timeout, .defaults = connection_defaults()};
    const bool with_typed = prompt != nullptr && prompt->typed;
    if (with_typed) options.overrides.emplace_back("password", *prompt->typed);
    auto conn = co_await pg::Connection::connect(db.conninfo, options);
    if (!conn && conn.error().fields().password_needed && prompt != nullptr) {
      // Another session of the side may be asking already (a batch's jobs).
      while (prompt->asking) {
        const bool slept = co_await sleep_jittered(first_pause);
        if (!slept) co_return std::unexpected(cancelled());
      }
      if (prompt->typed && !with_typed) continue;
      // Asked once per side: a password typed and refused is the server's answer.
      if (prompt->mode != PasswordMode::when_asked || !prompt->terminal || prompt->typed)
        co_return std::unexpected(with_password_advice(std::move(conn.error()), prompt->mode));
      std::optional<pg::Error> none = co_await ask(*prompt, db.role);
      if (none) co_return std::unexpected(std::move(*none));
      continue;
    }
    if (!conn) {
      if (!worth_retrying(conn.error()) || Clock::now() + pause >= deadline)
        co_return std::unexpected(std::move(conn.error()));
      if (!co_await sleep_jittered(pause)) co_return std::unexpected(cancelled());
      pause = std::min(pause * 2, longest_pause);
      continue;
    }
    std::optional<std::string> lock;
    if (limits.lock_timeout_given || !db.options_lock_timeout)
      lock = std::to_string(limits.lock_timeout.count()) + "ms";
    const std::string statement = std::to_string(limits.statement_timeout.count()) + "ms";
    const std::array<pg::Param, 2> params = {pg::param(lock), pg::param(statement)};
    // The trust check before anything else of the session; the settings are
    // sent behind it, in the same round trip, since they name only
    // pg_catalog and so run nothing of the database's.
    std::vector<pg::Statement> start;
    if (!db.trust_objects) start.push_back({pg::Operation::query, untrusted_objects_sql});
    start.push_back({pg::Operation::query_one, settings_sql, params});
    auto started = co_await conn->batch(start);
    if (!db.trust_objects) {
      if (!started.front()) co_return std::unexpected(std::move(started.front().error()));
      auto untrusted = untrusted_objects(*started.front());
      if (!untrusted) co_return std::unexpected(std::move(untrusted.error()));
      if (!untrusted->empty()) co_return std::unexpected(untrusted_objects_error(*untrusted));
    }
    if (!started.back()) co_return std::unexpected(std::move(started.back().error()));
    co_return std::move(*conn);
  }
}

std::string limit_text(const pg::Error& error, const SessionLimits& limits) {
  if (error.sqlstate() == "57014" && limits.statement_timeout.count() > 0 &&
      error.message().find("statement timeout") != std::string_view::npos)
    return "a statement ran longer than " + seconds_text(limits.statement_timeout) +
           " (see --statement-timeout)";
  if (error.sqlstate() != "55P03") return "";
  return "waited " + seconds_text(limits.lock_timeout) +
         " for a lock another session holds (see --lock-timeout)";
}

}  // namespace brindle::cli
