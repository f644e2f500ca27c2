// One statement at a time: queue it, flush it while the socket takes it,
// then read every result it produces.
#include "pg/connection_state.hpp"
#include "pg/submit.hpp"

namespace brindle::pg::detail {

namespace {

// Waits for the flush of the queued statement, then for all of its results.
asio::awaitable<std::expected<Result, Error>> run_statement(Session& s) {
  Outstanding outstanding(s);
  PGconn* const conn = s.conn();
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  boost::system::error_code ec;

  auto broken = [&](std::string_view fallback) {
    Error e = connection_error(conn, fallback);
    s.mark_broken();
    return e;
  };
  auto woke_badly = [&](Wake w) {
    if (w == Wake::cancelled) {
      s.close();
      return cancelled_error();
    }
    return broken("waiting on the connection's socket failed");
  };

  // Write loop: until libpq's output buffer is empty.
  for (;;) {
    const int f = PQflush(conn);
    s.sync_socket(false);
    if (f == 0) break;
    if (f < 0) co_return std::unexpected(broken("sending the statement failed"));
    co_await s.wait(wait_type::wait_write, ec);
    const Wake w = s.woke(ec, cs);
    if (w != Wake::ready) co_return std::unexpected(woke_badly(w));
  }

  // Read loop: every result until PQgetResult says there is no more.
  std::optional<Result> ok;
  std::optional<Error> err;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      co_await s.wait(wait_type::wait_read, ec);
      const Wake w = s.woke(ec, cs);
      if (w != Wake::ready) co_return std::unexpected(woke_badly(w));
      // A failure here drops the connection; PQisBusy then turns false and
      // PQgetResult reports it, with whatever the server sent before.
      const bool read = PQconsumeInput(conn) == 1;
      s.sync_socket(false);
      if (!read && PQisBusy(conn) != 0) co_return std::unexpected(broken("reading the result failed"));
    }
    PGresult* r = PQgetResult(conn);
    s.sync_socket(false);
    if (r == nullptr) break;
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
        if (!ok && !err) {
          const auto n = affected_rows(r);
          ok.emplace(r, n);
        } else {
          PQclear(r);
        }
        break;
      case PGRES_FATAL_ERROR:
        if (!err) err = result_error(r, conn);
        PQclear(r);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH: {
        // The session is now inside a COPY this client cannot drive.
        PQclear(r);
        s.close();
        co_return std::unexpected(
            Error(ErrorKind::usage, "the statement started a COPY, which this client does not run"));
      }
      case PGRES_BAD_RESPONSE: {
        PQclear(r);
        co_return std::unexpected(broken("the server's response was not understood"));
      }
      default:
        if (!err) {
          err = Error(ErrorKind::usage,
                      std::string("the statement returned result status ") + PQresStatus(PQresultStatus(r)));
        }
        PQclear(r);
        break;
    }
  }

  outstanding.finish();
  if (PQstatus(conn) == CONNECTION_BAD) {
    // The server's error often arrives before libpq sees the socket close
    // (a terminated backend sends FATAL, then hangs up).
    if (err) err = Error(ErrorKind::connection, err->fields());
    s.mark_broken();
  }
  if (err) co_return std::unexpected(std::move(*err));
  if (!ok) co_return std::unexpected(Error(ErrorKind::usage, "the statement returned no result"));
  co_return std::move(*ok);
}

// Executes a statement prepared on this connection, preparing it first on
// its first use. A statement the server refuses to prepare is not cached.
asio::awaitable<std::expected<Result, Error>> send_cached(Session& s, std::string_view sql, Params params) {
  StatementCache& cache = *s.statements;
  const std::string* name = cache.find(sql, params);
  if (name == nullptr && cache.full()) {
    if (auto e = queue_statement(s, [&](PGconn* c) { return submit(c, sql, params); }))
      co_return std::unexpected(std::move(*e));
    co_return co_await run_statement(s);
  }
  if (name == nullptr) {
    std::string key = cache.last_key();
    std::string fresh = cache.next_name();
    if (auto e = queue_statement(s, [&](PGconn* c) { return submit_prepare(c, fresh.c_str(), sql, params); }))
      co_return std::unexpected(std::move(*e));
    auto prepared = co_await run_statement(s);
    if (!prepared) co_return prepared;
    cache.add(std::move(key), std::move(fresh));
    name = cache.find(sql, params);
  }
  if (auto e = queue_statement(s, [&](PGconn* c) { return submit_prepared(c, name->c_str(), params); }))
    co_return std::unexpected(std::move(*e));
  auto result = co_await run_statement(s);
  // The server no longer knows the statement (DEALLOCATE, DISCARD ALL):
  // start afresh, so that the next statements are prepared again.
  if (!result && result.error().sqlstate() == "26000") cache.clear();
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<Result, Error>> finish_statement(Session& s) { return run_statement(s); }

asio::awaitable<std::expected<Result, Error>> send_one(Session& s, std::string_view sql, Params params) {
  if (s.statements) co_return co_await send_cached(s, sql, params);
  if (auto e = queue_statement(s, [&](PGconn* c) { return submit(c, sql, params); }))
    co_return std::unexpected(std::move(*e));
  co_return co_await run_statement(s);
}

}  // namespace brindle::pg::detail
