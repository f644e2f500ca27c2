#include "transaction.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <tuple>
#include <vector>

namespace brindle::move {
namespace {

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

// BEGIN and the settings local to its transaction, in one round trip; `first`,
// when given, runs before the settings (SET TRANSACTION SNAPSHOT must), and
// `then` after them, its answers returned.
asio::awaitable<std::expected<Answers, pg::Error>> begin_with(pg::Client& client, std::string_view sql,
                                                              const Settings& settings,
                                                              std::string_view first = {},
                                                              std::span<const pg::Statement> then = {}) {
  const std::array<pg::Param, 3> params = {pg::param(settings.lock_timeout),
                                           pg::param(settings.statement_timeout), pg::param(true)};
  std::vector<pg::Statement> statements = {pg::Statement{pg::Operation::execute, sql}};
  if (!first.empty()) statements.push_back({pg::Operation::execute, first});
  statements.push_back({pg::Operation::query_one, settings_sql, params});
  const std::size_t own = statements.size();
  statements.insert(statements.end(), then.begin(), then.end());
  auto r = co_await client.batch(statements);
  for (std::size_t i = 0; i < own && i < r.size(); ++i)
    if (!r[i]) co_return std::unexpected(std::move(r[i].error()));
  r.erase(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(own, r.size())));
  co_return r;
}

asio::awaitable<std::expected<void, pg::Error>> begun(
    asio::awaitable<std::expected<Answers, pg::Error>> begin) {
  auto r = co_await std::move(begin);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, pg::Error>{};
}

}  // namespace

asio::awaitable<std::expected<std::pair<Answers, Answers>, SideError>> begin_both(
    pg::Client& source, pg::Client& target, const Settings& source_settings, const Settings& target_settings,
    std::span<const pg::Statement> source_then, std::span<const pg::Statement> target_then) {
  using namespace asio::experimental::awaitable_operators;
  auto both = co_await (begin_with(source, begin_source_sql, source_settings, {}, source_then) &&
                        begin_with(target, begin_sql, target_settings, {}, target_then));
  auto& s = std::get<0>(both);
  auto& t = std::get<1>(both);
  if (s && t) co_return std::pair{std::move(*s), std::move(*t)};
  if (t) co_await rollback(target);
  if (s) co_await rollback(source);
  if (!s) co_return std::unexpected(SideError{"source", std::move(s.error())});
  co_return std::unexpected(SideError{"target", std::move(t.error())});
}

asio::awaitable<std::expected<void, pg::Error>> begin(pg::Client& client, const Settings& settings) {
  return begun(begin_with(client, begin_sql, settings));
}

asio::awaitable<std::expected<void, pg::Error>> begin_read_only(pg::Client& client,
                                                                const Settings& settings) {
  return begun(begin_with(client, begin_read_only_sql, settings));
}

asio::awaitable<std::expected<void, pg::Error>> begin_on_snapshot(pg::Client& client, std::string_view import,
                                                                  const Settings& settings) {
  return begun(begin_with(client, begin_read_only_sql, settings, import));
}

asio::awaitable<std::expected<void, pg::Error>> set_for_session(pg::Client& client,
                                                                const Settings& settings) {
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
  if (auto r = co_await commit(source); !r)
    co_return std::unexpected(SideError{"source", std::move(r.error())});
  co_return std::expected<void, SideError>{};
}

asio::awaitable<std::expected<void, pg::Error>> Transaction::commit() {
  open_ = false;
  co_return co_await move::commit(client_);
}

asio::awaitable<void> Transaction::rollback() {
  if (!open_) co_return;
  open_ = false;
  co_await move::rollback(client_);
}

}  // namespace brindle::move
