/*
 * Opens, configures and ends the PostgreSQL transactions of a source and a target database. The
 * begin functions go through one batch builder, which puts BEGIN, the session limits and the
 * caller's extra statements into one round trip and then splits the answers back into groups.
 * Failures come back as values, tagged with the side when two connections are involved. Commits
 * run target first, then source, and a transaction must have been begun before it is committed.
 */
#include "transaction.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <span>
#include <tuple>
#include <vector>

namespace brindle::move {
namespace {

// Not READ ONLY, since the move's final deletion runs in this same transaction.
constexpr std::string_view begin_source_sql = "BEGIN ISOLATION LEVEL REPEATABLE READ";
constexpr std::string_view begin_sql = "BEGIN";
constexpr std::string_view begin_read_only_sql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr std::string_view commit_sql = "COMMIT";
constexpr std::string_view rollback_sql = "ROLLBACK";

// The settings, local to the transaction when $3 is true; values bound. A
// NULL lock timeout keeps the one the session started with (from the
// connection string's options).
constexpr std::string_view settings_sql =
    "SELECT pg_catalog.set_config('lock_timeout', COALESCE($1, pg_catalog.current_setting('lock_timeout')), "
    "$3), pg_catalog.set_config('idle_in_transaction_session_timeout', '0', $3), "
    "pg_catalog.set_config('statement_timeout', $2, $3)";

// BEGIN and the settings local to its transaction, in one round trip;
// `ahead` goes before the BEGIN, `first`, when given, runs before the settings
// (SET TRANSACTION SNAPSHOT must), and `then` after them, its answers
// returned.
asio::awaitable<Begun> begin_after(pg::Client& client, std::string_view sql, const Settings& settings,
                                   std::string_view first, Alongside with) {
  const std::array<pg::Param, 3> params = {pg::param(settings.lock_timeout),
                                           pg::param(settings.statement_timeout), pg::param(true)};
  // The batch is laid out as ahead, BEGIN, optional first, settings, then. The answers are cut
  // apart by position alone, so a statement added here must stay on the right side of `own`.
  std::vector<pg::Statement> statements(with.ahead.begin(), with.ahead.end());
  statements.push_back({pg::Operation::execute, sql});
  if (!first.empty()) statements.push_back({pg::Operation::execute, first});
  statements.push_back({pg::Operation::query_one, settings_sql, params});
  // Index just past the settings. With two `ahead` statements and no `first`, own is 4: answers 0
  // and 1 are ahead's, 2 and 3 are BEGIN and the settings, and `then` starts at 4.
  const std::size_t own = statements.size();
  statements.insert(statements.end(), with.then.begin(), with.then.end());
  auto r = co_await client.batch(statements);
  // A batch may return fewer answers than statements. Padding with errors keeps the iterator
  // arithmetic below in range and makes an unanswered BEGIN count as failed.
  while (r.size() < statements.size())
    r.emplace_back(std::unexpected(pg::Error(pg::ErrorKind::usage, "the batch gave no answer")));
  const auto ahead_end = r.begin() + static_cast<std::ptrdiff_t>(with.ahead.size());
  Begun out{Answers(std::make_move_iterator(r.begin()), std::make_move_iterator(ahead_end)), Answers{}};
  // Only BEGIN, `first` and the settings decide whether the begin failed. An error in `ahead` or
  // `then` stays in its own slot, for the caller to inspect.
  for (auto it = ahead_end; it != r.begin() + static_cast<std::ptrdiff_t>(own); ++it)
    if (!*it) {
      out.then = std::unexpected(std::move(it->error()));
      co_return out;
    }
  out.then->assign(std::make_move_iterator(r.begin() + static_cast<std::ptrdiff_t>(own)),
                   std::make_move_iterator(r.end()));
  co_return out;
}

asio::awaitable<std::expected<Answers, pg::Error>> begin_with(pg::Client& client, std::string_view sql,
                                                              const Settings& settings,
                                                              std::string_view first = {}) {
  auto b = co_await begin_after(client, sql, settings, first, {});
  co_return std::move(b.then);
}

// Drops the answers, which are empty here because begin_with sends nothing behind the settings,
// and keeps only success or the error.
asio::awaitable<std::expected<void, pg::Error>> begun(
    asio::awaitable<std::expected<Answers, pg::Error>> begin) {
  auto r = co_await std::move(begin);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, pg::Error>{};
}

}  // namespace

asio::awaitable<std::pair<Begun, Begun>> send_begins(pg::Client& source, pg::Client& target,
                                                     const Settings& source_settings,
                                                     const Settings& target_settings, Alongside source_with,
                                                     Alongside target_with) {
  using namespace asio::experimental::awaitable_operators;
  // The && waits for both sides. A database error is a returned value, not an exception, so one
  // side failing does not cancel the other and both outcomes are known.
  auto both = co_await (begin_after(source, begin_source_sql, source_settings, {}, source_with) &&
                        begin_after(target, begin_sql, target_settings, {}, target_with));
  co_return std::pair{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

asio::awaitable<std::expected<std::pair<Answers, Answers>, SideError>> begin_both(
    pg::Client& source, pg::Client& target, const Settings& source_settings, const Settings& target_settings,
    std::span<const pg::Statement> source_then, std::span<const pg::Statement> target_then) {
  auto both = co_await send_begins(source, target, source_settings, target_settings, {.then = source_then},
                                   {.then = target_then});
  Begun& s = both.first;
  Begun& t = both.second;
  // Success means both transactions are open, not that each extra statement succeeded; callers
  // must check the single answers.
  if (s.then && t.then) co_return std::pair{std::move(*s.then), std::move(*t.then)};
  // At most one of these two rollbacks runs, for the side that did begin. If both sides failed,
  // the source's error is the one reported.
  if (t.then) co_await rollback(target);
  if (s.then) co_await rollback(source);
  if (!s.then) co_return std::unexpected(SideError{"source", std::move(s.then.error())});
  co_return std::unexpected(SideError{"target", std::move(t.then.error())});
}

// Not a coroutine itself: the returned awaitable holds references to `client` and `settings` and
// starts only when awaited, so both must live until it finishes. The same holds for the two
// functions below.
asio::awaitable<std::expected<void, pg::Error>> begin(pg::Client& client, const Settings& settings) {
  return begun(begin_with(client, begin_sql, settings));
}

asio::awaitable<std::expected<void, pg::Error>> begin_read_only(pg::Client& client,
                                                                const Settings& settings) {
  return begun(begin_with(client, begin_read_only_sql, settings));
}

// PostgreSQL accepts a snapshot import only before the transaction's first query, and the settings
// are a SELECT, so `import` is passed as `first`. An empty `import` is skipped, leaving the
// transaction on a snapshot of its own.
asio::awaitable<std::expected<void, pg::Error>> begin_on_snapshot(pg::Client& client, std::string_view import,
                                                                  const Settings& settings) {
  return begun(begin_with(client, begin_read_only_sql, settings, import));
}

asio::awaitable<std::expected<void, pg::Error>> set_for_session(pg::Client& client,
                                                                const Settings& settings) {
  // False for $3 makes the values outlast a transaction, unlike those set along with a BEGIN.
  const std::array<pg::Param, 3> params = {pg::param(settings.lock_timeout),
                                           pg::param(settings.statement_timeout), pg::param(false)};
  auto r = co_await client.query_one(settings_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, pg::Error>{};
}

asio::awaitable<void> rollback(pg::Client& client) { (void)co_await client.execute(rollback_sql); }

asio::awaitable<void> rollback_both(pg::Client& source, pg::Client& target) {
  co_await rollback(target);
  co_await rollback(source);
}

asio::awaitable<std::expected<void, pg::Error>> commit(pg::Client& client) {
  // Uses query rather than execute because the command tag is needed below.
  auto r = co_await client.query(commit_sql);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // COMMIT of a failed transaction succeeds with the tag ROLLBACK.
  if (r->command_tag() != "COMMIT")
    co_return std::unexpected(
        pg::Error(pg::ErrorKind::server, "the transaction had failed; the server rolled it back"));
  co_return std::expected<void, pg::Error>{};
}

asio::awaitable<std::expected<void, SideError>> commit_target_then_source(pg::Client& source,
                                                                          pg::Client& target) {
  if (auto r = co_await commit(target); !r) {
    co_await rollback(source);
    co_return std::unexpected(SideError{"target", std::move(r.error())});
  }
  // No rollback follows, as COMMIT ends the source's transaction either way. If the connection
  // broke, the error does not tell whether the server had already committed.
  if (auto r = co_await commit(source); !r)
    co_return std::unexpected(SideError{"source", std::move(r.error())});
  co_return std::expected<void, SideError>{};
}

asio::awaitable<std::expected<void, pg::Error>> Transaction::commit() {
  // Cleared before the await, so that a rollback() after a failed commit sends nothing.
  open_ = false;
  co_return co_await move::commit(client_);
}

asio::awaitable<void> Transaction::rollback() {
  if (!open_) co_return;
  open_ = false;
  co_await move::rollback(client_);
}

}  // namespace brindle::move
