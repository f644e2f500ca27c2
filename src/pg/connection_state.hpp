// A Connection's internals: the libpq connection with the Asio descriptor
// that waits on its socket, and what the pieces sending statements share.
#pragma once

#include "pg/cancel_requests.hpp"
#include "pg/libpq_errors.hpp"
#include "pg/pipeline.hpp"
#include "pg/statement_cache.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace brindle::pg::detail {

enum class Wake { ready, cancelled, failed };

using wait_type = asio::posix::descriptor_base::wait_type;

// One libpq connection and the Asio descriptor that waits on its socket.
// Shared by the Connection and any statement in flight, so that either may
// end first: closing it wakes the statement, which then finds it closed.
class Session {
 public:
  Session(asio::any_io_executor executor, PGconn* conn) : conn_(conn), socket_(std::move(executor)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  PGconn* conn() const noexcept { return conn_; }
  bool broken() const noexcept { return broken_; }
  // How many waits have completed.
  std::uint64_t waits() const noexcept { return waits_; }
  bool busy = false;
  // Present when the connection caches prepared statements.
  std::optional<StatementCache> statements;
  // Present while the connection is in libpq's pipeline mode.
  std::optional<Pipeline> pipeline;

  // Wraps the current PQsocket() in the descriptor. `always` re-wraps even an
  // unchanged number: while connecting, libpq may close a socket and open
  // another that gets the same number, which the reactor no longer watches.
  // Called right after every libpq call that may drop or replace the socket,
  // before anything else can reuse a closed number.
  void sync_socket(bool always) noexcept {
    const int s = conn_ != nullptr ? PQsocket(conn_) : -1;
    if (s == fd_ && !always) return;
    release_socket();
    if (s < 0) return;
    boost::system::error_code ec;
    socket_.assign(s, ec);
    if (!ec) fd_ = s;
  }

  // Waits until the socket is ready: co_await the returned operation, then
  // pass its outcome to woke(). Kept apart so that a wait costs no coroutine
  // frame of its own.
  auto wait(wait_type what, boost::system::error_code& ec) {
    return socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  }
  // Waits until the socket is readable or writable, whichever comes first:
  // while a pipeline is being written, the server may stop reading until
  // its answers are read.
  asio::awaitable<void> wait_read_or_write(boost::system::error_code& ec) {
    using namespace asio::experimental::awaitable_operators;
    boost::system::error_code r, w;
    const auto which =
        co_await (socket_.async_wait(wait_type::wait_read, asio::redirect_error(asio::use_awaitable, r)) ||
                  socket_.async_wait(wait_type::wait_write, asio::redirect_error(asio::use_awaitable, w)));
    ec = which.index() == 0 ? r : w;
  }
  // How the wait ended. A wake-up after cancellation of the awaiting
  // coroutine, or after close(), reports `cancelled`.
  Wake woke(const boost::system::error_code& ec, const asio::cancellation_state& cs) noexcept {
    ++waits_;
    if (conn_ == nullptr || cs.cancelled() != asio::cancellation_type::none ||
        ec == asio::error::operation_aborted)
      return Wake::cancelled;
    return ec ? Wake::failed : Wake::ready;
  }

  // The socket broke; later statements report a connection error.
  void mark_broken() noexcept {
    broken_ = true;
    close();
  }

  // Gives the socket back to libpq (cancelling any wait on it) and closes
  // the connection. Idempotent. When the server may still be working on what
  // was sent (a statement, a COPY, a pipeline), it is first asked to cancel
  // that: closing alone leaves it running until it next reads from the
  // connection, and whatever waits on its locks waits with it.
  void close() noexcept {
    release_socket();
    if (conn_ == nullptr) return;
    if (!broken_ && still_working()) {
      try {
        asio::use_service<CancelRequests>(asio::query(socket_.get_executor(), asio::execution::context))
            .send(conn_);
      } catch (const std::exception&) {
        // Nothing to send it with: closing ends the session once the server reads again.
      }
    }
    PQfinish(std::exchange(conn_, nullptr));
  }

 private:
  bool still_working() const noexcept {
    return PQtransactionStatus(conn_) == PQTRANS_ACTIVE || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF;
  }

  void release_socket() noexcept {
    // release(), not close(): the socket is libpq's to close.
    if (socket_.is_open()) socket_.release();
    fd_ = -1;
  }

  PGconn* conn_;
  asio::posix::stream_descriptor socket_;
  int fd_ = -1;
  bool broken_ = false;
  std::uint64_t waits_ = 0;
};

// Why nothing can be sent on `s`: it is closed, or it has broken.
inline std::optional<Error> unusable(const Session* s) {
  if (s != nullptr && s->conn() != nullptr) return std::nullopt;
  if (s != nullptr && s->broken()) return Error(ErrorKind::connection, "the connection has broken");
  return Error(ErrorKind::usage, "the connection is closed");
}

// Ends a statement. Unless finished, the statement was abandoned (the
// coroutine frame destroyed mid-wait, or an exception) and its result would
// still be on the wire, so the connection is closed.
class Outstanding {
 public:
  explicit Outstanding(Session& s) noexcept : s_(&s) { s.busy = true; }
  Outstanding(const Outstanding&) = delete;
  Outstanding& operator=(const Outstanding&) = delete;
  ~Outstanding() {
    s_->busy = false;
    if (!finished_) s_->close();
  }
  void finish() noexcept { finished_ = true; }

 private:
  Session* s_;
  bool finished_ = false;
};

// Queues one statement with `queue` (one of submit.hpp's); the error when
// the session is unusable or libpq would not.
template <class Queue>
std::optional<Error> queue_statement(Session& s, Queue queue) {
  if (auto e = unusable(&s)) return e;
  PGconn* const conn = s.conn();
  if (!queue(conn)) {
    const bool bad = PQstatus(conn) == CONNECTION_BAD;
    Error e(bad ? ErrorKind::connection : ErrorKind::usage, trimmed(PQerrorMessage(conn)));
    if (bad) s.mark_broken();
    return e;
  }
  s.sync_socket(false);
  return std::nullopt;
}

// Rows affected, as the server's command tag says.
inline std::uint64_t affected_rows(PGresult* r) {
  const char* text = PQcmdTuples(r);
  std::uint64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

// Resumes the caller through its executor. Asio's rule for asynchronous
// operations: a call that has not waited must not complete inside itself.
inline asio::awaitable<void> defer_completion() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// One statement at a time (statement.cpp): queued, flushed, every result read.
asio::awaitable<std::expected<Result, Error>> send_one(Session& s, std::string_view sql, Params params);
// Flushes what is queued and reads every result up to the end of the
// statement (statement.cpp): how a COPY's final result is read.
asio::awaitable<std::expected<Result, Error>> finish_statement(Session& s);

// Pipelined sending (pipeline.cpp), on a session that passed the refusals.
asio::awaitable<std::expected<Result, Error>> send_pipelined(Session& s, Operation op, std::string_view sql,
                                                             Params params);
asio::awaitable<std::vector<std::expected<Result, Error>>> send_together(
    Session& s, std::span<const Statement> statements);
std::optional<Error> enter_pipeline(Session& s, PipelineOptions options);
asio::awaitable<std::optional<Error>> leave_pipeline(Session& s);

}  // namespace brindle::pg::detail

namespace brindle::pg {
struct Connection::State {
  std::shared_ptr<detail::Session> session;
};
}  // namespace brindle::pg
