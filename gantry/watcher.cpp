/*
 * Checks a bouncer again and again: first its database, then its IRC listener if it has one. Both
 * outcomes are brought to one form, a value or an error text, from which the check result is made.
 * The board carries state from one check to the next: the previous status is the starting point of
 * the new one, the comparison for logging, and what the loop reads to decide how long to wait.
 */
#include "gantry/watcher.hpp"

#include "gantry/irc_check.hpp"
#include "gantry/log.hpp"
#include "gantry/soju_db.hpp"
#include "gantry/within.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace gantry::bouncer_watcher {
namespace {

using Clock = std::chrono::steady_clock;

template <class T>
using Outcome = std::expected<T, std::string>;

// The timeout passed on covers opening the session only; the within() in check_bouncer bounds
// session and query together.
asio::awaitable<Outcome<DatabaseFacts>> query_database(const Bouncer& bouncer,
                                                       std::chrono::milliseconds timeout) {
  auto conn = co_await soju_migrate::connect_soju_db(bouncer, timeout);
  if (!conn) co_return std::unexpected(conn.error().describe());
  auto facts = co_await read_facts(*conn);
  if (!facts) co_return std::unexpected(facts.error().describe());
  co_return std::move(*facts);
}

// Only success or failure matters to result_of, so a good answer is reduced to true.
asio::awaitable<Outcome<bool>> talk_irc(const IrcAddress& address, asio::ssl::context& tls) {
  auto r = co_await check_irc(address, tls);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return true;
}

std::string late(const Timing& timing) { return "no answer within " + duration_text(timing.timeout); }

// Latency comes from the steady clock, which never jumps, and checked_at from the system clock, to
// be shown as a time of day. Latency is set for failures too.
template <class T>
CheckResult result_of(const Outcome<T>& outcome, Clock::time_point started) {
  CheckResult c;
  c.up = outcome.has_value();
  c.checked_at = std::chrono::system_clock::now();
  c.latency_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  if (!outcome) c.error = outcome.error();
  return c;
}

// Logs the first check, recognised by the missing checked_at, and after that only changes, so a
// bouncer that stays down writes one line rather than one per check.
void log_transition(const std::string& bouncer, std::string_view check, const CheckResult& before,
                    const CheckResult& now) {
  const bool first = !before.checked_at;
  if (!first && before.up == now.up) return;
  if (now.up)
    log_line("bouncer " + bouncer + ": " + std::string(check) + " is up");
  else
    log_line("bouncer " + bouncer + ": " + std::string(check) + " is down: " + now.error);
}

}  // namespace

// With an interval of 30 s, 0 failures wait 30 s, 1 waits 60 s, 2 wait 120 s, and 3 or more wait
// 240 s. The clamp also keeps the shift small however long the run of failures grows.
std::chrono::milliseconds next_wait(const Timing& timing, int failures) {
  const int doublings = std::clamp(failures, 0, 3);
  return timing.interval * (1 << doublings);
}

asio::awaitable<void> check_bouncer(const Bouncer& bouncer, const Timing& timing, Board& board,
                                    business_metrics::Metrics& metrics, asio::ssl::context& tls) {
  BouncerStatus status;
  // Starting from the known status keeps the last facts read: they are replaced only on success,
  // so they outlast a failed check.
  if (auto known = board.find(bouncer.name)) status = std::move(*known);
  status.name = bouncer.name;

  auto started = Clock::now();
  // Arguments of coroutines as named objects: GCC 12 may destroy a temporary argument twice.
  const std::string too_late = late(timing);
  auto facts = co_await within(query_database(bouncer, timing.timeout), timing.timeout, too_late);
  status.database = result_of(facts, started);
  if (facts) status.facts = std::move(*facts);
  // A null pointer on failure keeps the older facts still held in status from being recorded as
  // fresh. Moving from `facts` above does not change whether it holds a value, so the test is
  // still right.
  metrics.record_soju_metrics(bouncer.name, status.database.up, facts ? &status.facts->counts : nullptr);

  if (bouncer.irc) {
    // Restarted so that the IRC latency leaves out the database check. Each of the two has the
    // full timeout, so one round can take about twice that.
    started = Clock::now();
    auto irc = co_await within(talk_irc(*bouncer.irc, tls), timing.timeout, too_late);
    status.irc = result_of(irc, started);
    metrics.record_irc(bouncer.name, status.irc->up);
  }

  const BouncerStatus before = board.update(status);
  log_transition(bouncer.name, "database", before.database, status.database);
  if (status.irc && before.irc) log_transition(bouncer.name, "IRC listener", *before.irc, *status.irc);
}

// Checks at once and then waits. The wait starts when a check ends, so checks of one bouncer never
// overlap.
asio::awaitable<void> handle_bouncer(const Bouncer& bouncer, Timing timing, Board& board,
                                     business_metrics::Metrics& metrics, asio::ssl::context& tls) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int failures = 0;
  for (;;) {
    co_await check_bouncer(bouncer, timing, board, metrics, tls);
    const auto status = board.find(bouncer.name);
    // A bouncer missing from the board counts as failed; one without an IRC listener is judged by
    // its database alone. A single good round resets the count.
    const bool failed = !status || !status->database.up || (status->irc && !status->irc->up);
    failures = failed ? failures + 1 : 0;
    timer.expires_after(next_wait(timing, failures));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait lands in ec instead of throwing, so the task ends quietly.
    if (ec) co_return;
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace gantry::bouncer_watcher
