#include "session.hpp"

#include "trust_check.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <vector>

namespace brindle::move {
namespace {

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

// The caller's connection defaults, asking for UTF-8 unless they or
// PGCLIENTENCODING choose an encoding (libpq then takes the string's own).
std::vector<std::pair<std::string, std::string>> with_utf8(const Database& db) {
  std::vector<std::pair<std::string, std::string>> out = db.connection_defaults;
  const bool chosen =
      std::any_of(out.begin(), out.end(), [](const auto& d) { return d.first == "client_encoding"; });
  const char* env = std::getenv("PGCLIENTENCODING");
  if (!chosen && (env == nullptr || *env == '\0')) out.emplace_back("client_encoding", "UTF8");
  return out;
}

// Whether opening a session of `db` may ask for its password.
bool may_ask(const Database& db) {
  const PasswordPrompt* prompt = db.password.get();
  if (prompt == nullptr || !prompt->ask || prompt->typed) return false;
  return prompt->mode == PasswordMode::always ||
         (prompt->mode == PasswordMode::when_asked && prompt->terminal);
}

pg::Error cancelled() { return pg::Error(pg::ErrorKind::cancelled, "connecting was cancelled"); }

// A pending check made now: the session's refusal replaces it.
asio::awaitable<void> settle(std::expected<UncheckedSession, pg::Error>& session) {
  if (!session) co_return;
  std::optional<pg::Error> refused = co_await check_now(*session);
  if (refused) session = std::unexpected(std::move(*refused));
}

class DefaultSessions final : public DeferringSessions {
 public:
  asio::awaitable<std::expected<pg::Connection, pg::Error>> open(
      const Database& db, std::chrono::steady_clock::time_point retry_until) override {
    return connect_until(db, retry_until);
  }
  asio::awaitable<std::expected<UncheckedSession, pg::Error>> open_unchecked(
      const Database& db, std::chrono::steady_clock::time_point retry_until) override {
    auto conn = co_await connect_until(db, retry_until, false);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return UncheckedSession{std::move(*conn), !db.trust_objects};
  }
};

// Asks for the database's password; the error when none came: cancelled, or
// the input ended first.
asio::awaitable<std::optional<pg::Error>> ask(PasswordPrompt& prompt) {
  if (!prompt.ask) co_return pg::Error(pg::ErrorKind::connection, "no password was given");
  prompt.asking = true;
  auto typed = co_await prompt.ask();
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

pg::Error refused(const PasswordPrompt& prompt, pg::Error e) {
  return prompt.refused ? prompt.refused(std::move(e), prompt.mode) : std::move(e);
}

}  // namespace

Sessions& default_sessions() noexcept {
  static DefaultSessions sessions;
  return sessions;
}

Settings settings_of(const Database& db) {
  Settings s;
  if (db.limits.lock_timeout_given || !db.options_set_lock_timeout)
    s.lock_timeout = std::to_string(db.limits.lock_timeout.count()) + "ms";
  s.statement_timeout = std::to_string(db.limits.statement_timeout.count()) + "ms";
  return s;
}

asio::awaitable<std::expected<UncheckedSession, pg::Error>> unchecked_session(
    Sessions& sessions, const Database& db, std::chrono::steady_clock::time_point retry_until) {
  if (auto* deferring = dynamic_cast<DeferringSessions*>(&sessions))
    co_return co_await deferring->open_unchecked(db, retry_until);
  auto conn = co_await sessions.open(db, retry_until);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return UncheckedSession{std::move(*conn), false};
}

pg::Statement trust_check_statement() { return {pg::Operation::query, untrusted_objects_sql}; }

std::optional<pg::Error> trust_verdict(const std::expected<pg::Result, pg::Error>& answer) {
  if (!answer) return answer.error();
  auto untrusted = untrusted_objects(*answer);
  if (!untrusted) return std::move(untrusted.error());
  if (!untrusted->empty()) return untrusted_objects_error(*untrusted);
  return std::nullopt;
}

asio::awaitable<std::optional<pg::Error>> check_now(UncheckedSession& session) {
  if (!session.check_pending) co_return std::nullopt;
  auto found = co_await session.connection.query(untrusted_objects_sql);
  auto verdict = trust_verdict(found);
  if (!verdict) session.check_pending = false;
  co_return verdict;
}

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_session(Sessions& sessions,
                                                                          const Database& db) {
  co_return co_await sessions.open(db, std::chrono::steady_clock::now() + db.limits.connect_timeout);
}

asio::awaitable<std::expected<SessionPair, SideError>> connect_pair(Sessions& sessions,
                                                                    const Database& source,
                                                                    const Database& target) {
  using Clock = std::chrono::steady_clock;
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = Clock::now() + std::max(source.limits.connect_timeout, target.limits.connect_timeout);
  // Two questions at once would share one input: then one after the other.
  const bool side_by_side = !may_ask(source) || !may_ask(target);
  auto pause = first_pause;
  for (;;) {
    std::expected<UncheckedSession, pg::Error> s = std::unexpected(cancelled());
    std::expected<UncheckedSession, pg::Error> t = std::unexpected(cancelled());
    if (side_by_side) {
      // Neither retried while the other's slot may be held: many jobs each
      // holding one slot and waiting for another would wait each other out.
      auto both = co_await (unchecked_session(sessions, source, Clock::now()) &&
                            unchecked_session(sessions, target, Clock::now()));
      s = std::move(std::get<0>(both));
      t = std::move(std::get<1>(both));
    } else {
      // The source's refusal before the target's password is asked for.
      s = co_await unchecked_session(sessions, source, deadline);
      // A cancelled coroutine awaits nothing more.
      const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none) co_await settle(s);
      if (!s) co_return std::unexpected(SideError{"source", std::move(s.error())});
      t = co_await unchecked_session(sessions, target, Clock::now());
    }
    if (s && t) co_return SessionPair{std::move(*s), std::move(*t)};
    // Otherwise each answers as if checked when it connected.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() == asio::cancellation_type::none) {
      co_await settle(s);
      co_await settle(t);
    }
    // A full server is tried again while there is time; any other refusal
    // is the answer, the source's before the target's.
    const bool source_final = !s && !worth_retrying(s.error());
    const bool source_said = source_final || (!s && (t || worth_retrying(t.error())));
    SideError e =
        source_said ? SideError{"source", std::move(s.error())} : SideError{"target", std::move(t.error())};
    if (!worth_retrying(e.error) || Clock::now() + pause >= deadline) co_return std::unexpected(std::move(e));
    if (s) s->connection.close();
    if (t) t->connection.close();
    if (!co_await sleep_jittered(pause)) co_return std::unexpected(SideError{e.side, cancelled()});
    pause = std::min(pause * 2, longest_pause);
  }
}

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_until(
    const Database& db, std::chrono::steady_clock::time_point deadline, bool check) {
  using Clock = std::chrono::steady_clock;
  const SessionLimits& limits = db.limits;
  auto pause = first_pause;
  PasswordPrompt* const prompt = db.password.get();
  if (prompt != nullptr && prompt->mode == PasswordMode::always && !prompt->typed) {
    std::optional<pg::Error> none = co_await ask(*prompt);
    if (none) co_return std::unexpected(std::move(*none));
  }
  for (;;) {
    // A local, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
    pg::ConnectOptions options{.connect_timeout = limits.connect_timeout, .defaults = with_utf8(db)};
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
        co_return std::unexpected(refused(*prompt, std::move(conn.error())));
      std::optional<pg::Error> none = co_await ask(*prompt);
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
    // The trust check before anything else of the session.
    if (check && !db.trust_objects) {
      auto found = co_await conn->query(untrusted_objects_sql);
      auto verdict = trust_verdict(found);
      if (verdict) co_return std::unexpected(std::move(*verdict));
    }
    co_return std::move(*conn);
  }
}

}  // namespace brindle::move
