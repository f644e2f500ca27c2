#include "snapshot_reader.hpp"

#include "session.hpp"
#include "transaction.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

}  // namespace

struct ReaderOpening::State {
  explicit State(const asio::any_io_executor& ex)
      : done(ex, std::chrono::steady_clock::time_point::max()),
        stop(ex, std::chrono::steady_clock::time_point::max()) {}
  asio::steady_timer done;  // its wait ends when connecting has
  asio::steady_timer stop;  // its wait ends when connecting is to stop
  bool finished = false;
  bool stopping = false;
  std::optional<pg::Connection> session;
};

namespace {

// A pooler short of server sessions would keep the second one waiting
// (for ever with a pool of one, whose session the first holds): soon, or
// not at all; and not once it is no longer needed.
asio::awaitable<std::optional<pg::Connection>> connect_within(Sessions& sessions, const Database& db,
                                                              asio::steady_timer& stop,
                                                              const bool& stopping) {
  using namespace asio::experimental::awaitable_operators;
  if (stopping) co_return std::nullopt;
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           std::min<std::chrono::milliseconds>(db.limits.connect_timeout, reader_wait));
  boost::system::error_code limited, stopped;
  auto first = co_await (sessions.open(db, std::chrono::steady_clock::now()) ||
                         limit.async_wait(asio::redirect_error(asio::use_awaitable, limited)) ||
                         stop.async_wait(asio::redirect_error(asio::use_awaitable, stopped)));
  if (first.index() != 0) co_return std::nullopt;
  auto& opened = std::get<0>(first);
  if (!opened) co_return std::nullopt;
  co_return std::move(*opened);
}

}  // namespace

ReaderOpening::ReaderOpening(asio::any_io_executor executor, Sessions& sessions, const Database& db,
                             Abandon& abandon, std::size_t slot)
    : state_(std::make_shared<State>(executor)),
      sessions_(sessions),
      db_(db),
      abandon_(abandon),
      slot_(slot) {
  auto connecting = [](std::shared_ptr<State> st, Sessions& sessions, const Database& db, Abandon& abandon,
                       std::size_t slot) -> asio::awaitable<void> {
    auto opened = co_await abandon.unless_requested(connect_within(sessions, db, st->stop, st->stopping));
    if (opened && *opened) {
      st->session = std::move(**opened);
      abandon.connections[slot] = &*st->session;
    }
    st->finished = true;
    st->done.cancel();
  };
  asio::co_spawn(executor, connecting(state_, sessions, db, abandon, slot), asio::detached);
}

asio::awaitable<std::optional<pg::Connection>> ReaderOpening::take() {
  if (!state_->finished) {
    boost::system::error_code ec;
    co_await state_->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (state_->session && abandon_.connections[slot_] == &*state_->session)
    abandon_.connections[slot_] = nullptr;
  std::optional<pg::Connection> out = std::move(state_->session);
  state_->session.reset();
  co_return out;
}

asio::awaitable<void> ReaderOpening::give_back() {
  state_->stopping = true;
  state_->stop.cancel();
  auto session = co_await take();
  if (session) co_await sessions_.give_back(db_, std::move(*session));
}

pg::Statement export_snapshot_statement() { return {pg::Operation::query_one, export_snapshot_sql}; }

std::expected<std::string, pg::Error> exported_import(const std::expected<pg::Result, pg::Error>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return (*answer)[0].get<std::string>("import");
}

asio::awaitable<bool> import_snapshot(pg::Connection& reader, std::string_view import, const Database& db) {
  // A pooler may hand the session a server connection only at its first
  // statement: that too is soon, or not at all.
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           std::min<std::chrono::milliseconds>(db.limits.connect_timeout, reader_wait));
  boost::system::error_code ec;
  auto first = co_await (begin_on_snapshot(reader, import, settings_of(db)) ||
                         limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
  co_return first.index() == 0 && std::get<0>(first).has_value();
}

}  // namespace brindle::move
