#include "snapshot_reader.hpp"

#include "session.hpp"
#include "transaction.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace brindle::move {
namespace {

// How long the second session may take to be had.
constexpr std::chrono::milliseconds reader_wait{2'000};

// The statement that imports the snapshot, written by the server: SET
// TRANSACTION SNAPSHOT takes no parameter, so the server quotes the name.
constexpr std::string_view export_snapshot_sql =
    "SELECT pg_catalog.format('SET TRANSACTION SNAPSHOT %L', pg_catalog.pg_export_snapshot()) AS import";

asio::awaitable<std::optional<pg::Connection>> open_on(Sessions& sessions, const Database& db,
                                                       const std::string& import) {
  auto reader = co_await sessions.open(db, std::chrono::steady_clock::now());
  if (!reader) co_return std::nullopt;
  if (auto b = co_await begin_on_snapshot(*reader, import, settings_of(db)); !b) co_return std::nullopt;
  co_return std::move(*reader);
}

}  // namespace

asio::awaitable<std::expected<std::optional<pg::Connection>, pg::Error>> open_snapshot_reader(
    pg::Client& source, Sessions& sessions, const Database& db) {
  using namespace asio::experimental::awaitable_operators;
  auto exported = co_await source.query_one(export_snapshot_sql);
  if (!exported) co_return std::unexpected(std::move(exported.error()));
  auto import = (*exported)[0].get<std::string>("import");
  if (!import) co_return std::unexpected(std::move(import.error()));

  // A pooler short of server sessions would keep the second one waiting
  // (for ever with a pool of one, whose session the first holds): soon, or
  // not at all.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::min<std::chrono::milliseconds>(db.limits.connect_timeout, reader_wait));
  boost::system::error_code ec;
  auto first = co_await (open_on(sessions, db, *import) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

}  // namespace brindle::move
