// COPY streams on a Connection: COPY ... TO STDOUT read piece by piece, and
// COPY ... FROM STDIN written piece by piece, neither holding the data whole.
#include "pg/connection_state.hpp"
#include "pg/submit.hpp"

#include <algorithm>
#include <climits>
#include <string>

namespace brindle::pg {

using namespace detail;

namespace {

using wait = wait_type;

// Why a COPY cannot start on `session` now, if it cannot.
std::optional<Error> refusal(const Session* session, std::string_view sql) {
  if (auto e = unusable(session)) return e;
  if (session->busy) return Error(ErrorKind::usage, "another statement is outstanding on this connection");
  if (session->pipeline) return Error(ErrorKind::usage, "a COPY cannot run inside a pipeline");
  if (sql.find('\0') != std::string_view::npos)
    return Error(ErrorKind::usage, "the statement text contains a NUL byte");
  return std::nullopt;
}

// Waits on the socket; the error that ends the stream when the wait does not
// end well (cancelled: the connection is closed).
asio::awaitable<std::optional<Error>> await_socket(Session& s, wait what) {
  boost::system::error_code ec;
  co_await s.wait(what, ec);
  const Wake w = s.woke(ec, co_await asio::this_coro::cancellation_state);
  if (w == Wake::ready) co_return std::nullopt;
  if (w == Wake::cancelled) {
    s.close();
    co_return cancelled_error();
  }
  Error e = connection_error(s.conn(), "waiting on the connection's socket failed");
  s.mark_broken();
  co_return e;
}

Error broken(Session& s, std::string_view fallback) {
  Error e = connection_error(s.conn(), fallback);
  s.mark_broken();
  return e;
}

// Sends everything libpq holds for the server.
asio::awaitable<std::optional<Error>> flush_all(Session& s) {
  for (;;) {
    const int f = PQflush(s.conn());
    s.sync_socket(false);
    if (f == 0) co_return std::nullopt;
    if (f < 0) co_return broken(s, "sending to the server failed");
    if (auto e = co_await await_socket(s, wait::wait_write)) co_return e;
  }
}

// The error for a stream whose connection is gone.
Error gone(const Session& s) {
  if (s.broken()) return Error(ErrorKind::connection, "the connection has broken");
  return Error(ErrorKind::cancelled, "the COPY was cancelled: the connection was closed");
}

// Sends `sql` and reads results until the server starts the COPY `wanted`.
// A statement that starts no COPY has its results read to the end and is a
// usage error (or its own error); one that starts the other kind of COPY
// leaves the session inside it, so the connection is closed.
asio::awaitable<std::optional<Error>> start_copy(Session& s, std::string_view sql, ExecStatusType wanted) {
  if (auto e = queue_statement(s, [&](PGconn* c) { return submit(c, sql, {}); })) co_return e;
  Outstanding outstanding(s);
  if (auto e = co_await flush_all(s)) co_return e;
  PGconn* const conn = s.conn();
  std::optional<Error> err;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (auto e = co_await await_socket(s, wait::wait_read)) co_return e;
      const bool read = PQconsumeInput(conn) == 1;
      s.sync_socket(false);
      if (!read && PQisBusy(conn) != 0) co_return broken(s, "reading the result failed");
    }
    PGresult* r = PQgetResult(conn);
    s.sync_socket(false);
    if (r == nullptr) break;
    const ExecStatusType status = PQresultStatus(r);
    if (status == wanted && !err) {
      PQclear(r);
      outstanding.finish();
      co_return std::nullopt;
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      PQclear(r);
      s.close();
      co_return Error(ErrorKind::usage, wanted == PGRES_COPY_OUT ? "the statement is not a COPY TO STDOUT"
                                                                 : "the statement is not a COPY FROM STDIN");
    }
    if (status == PGRES_BAD_RESPONSE) {
      PQclear(r);
      co_return broken(s, "the server's response was not understood");
    }
    if (!err) {
      err =
          status == PGRES_FATAL_ERROR
              ? result_error(r, conn)
              : Error(ErrorKind::usage, wanted == PGRES_COPY_OUT ? "the statement is not a COPY TO STDOUT"
                                                                 : "the statement is not a COPY FROM STDIN");
    }
    PQclear(r);
  }
  outstanding.finish();
  if (PQstatus(conn) == CONNECTION_BAD) {
    if (err) err = Error(ErrorKind::connection, err->fields());
    s.mark_broken();
  }
  if (!err) err = Error(ErrorKind::usage, "the statement returned no result");
  co_return err;
}

// What a stream shares: the session, busy for as long as the stream is
// unfinished, and closed if the stream is dropped before its end.
struct Stream {
  explicit Stream(std::shared_ptr<Session> session) : session(std::move(session)) {
    this->session->busy = true;
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (!finished) {
      session->busy = false;
      session->close();
    }
  }
  // Reads the COPY's final result; the stream is finished either way.
  asio::awaitable<std::expected<Result, Error>> conclude() {
    session->busy = false;
    finished = true;
    co_return co_await finish_statement(*session);
  }

  std::shared_ptr<Session> session;
  bool finished = false;
  std::uint64_t rows = 0;
};

// Starts a COPY on `session` under the same refusals and completion rules as
// a statement.
asio::awaitable<std::expected<std::shared_ptr<Session>, Error>> open_stream(std::shared_ptr<Session> session,
                                                                            std::string_view sql,
                                                                            ExecStatusType wanted) {
  if (std::optional<Error> refused = refusal(session.get(), sql)) {
    co_await defer_completion();
    co_return std::unexpected(std::move(*refused));
  }
  const auto waits = session->waits();
  std::optional<Error> failed = co_await start_copy(*session, sql, wanted);
  if (session->waits() == waits) co_await defer_completion();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return session;
}

}  // namespace

// ---------------------------------------------------------------------------
// CopyOut

struct CopyOut::State {
  explicit State(std::shared_ptr<Session> session) : stream(std::move(session)) {}
  Stream stream;
  std::string chunk;
  bool data_ended = false;  // PQgetCopyData said the data is over
};

CopyOut::CopyOut(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CopyOut::CopyOut(CopyOut&&) noexcept = default;
CopyOut& CopyOut::operator=(CopyOut&&) noexcept = default;
CopyOut::~CopyOut() = default;

std::uint64_t CopyOut::rows() const noexcept { return state_ ? state_->stream.rows : 0; }
bool CopyOut::finished() const noexcept { return !state_ || state_->stream.finished; }

asio::awaitable<std::expected<std::string_view, Error>> CopyOut::read() {
  if (!state_ || state_->stream.finished) {
    co_await defer_completion();
    co_return std::string_view{};
  }
  State& st = *state_;
  // Held here: the CopyOut may be moved while a read is in flight.
  std::shared_ptr<Session> session = st.stream.session;
  Session& s = *session;
  const auto waits = s.waits();
  std::expected<std::string_view, Error> out;
  st.chunk.clear();
  for (;;) {
    if (s.conn() == nullptr) {
      st.stream.finished = true;
      s.busy = false;
      out = std::unexpected(gone(s));
      break;
    }
    if (st.data_ended) {
      if (!st.chunk.empty()) break;
      auto end = co_await st.stream.conclude();
      if (!end) {
        out = std::unexpected(std::move(end.error()));
        break;
      }
      st.stream.rows = end->affected_rows();
      break;
    }
    char* row = nullptr;
    const int n = PQgetCopyData(s.conn(), &row, 1);
    if (n > 0) {
      st.chunk.append(row, static_cast<std::size_t>(n));
      PQfreemem(row);
      if (st.chunk.size() >= chunk_bytes) break;
    } else if (n == 0) {
      if (!st.chunk.empty()) break;
      if (auto e = co_await await_socket(s, wait::wait_read)) {
        out = std::unexpected(std::move(*e));
        break;
      }
      const bool read = PQconsumeInput(s.conn()) == 1;
      s.sync_socket(false);
      if (!read) {
        st.stream.finished = true;
        s.busy = false;
        out = std::unexpected(broken(s, "reading the COPY data failed"));
        break;
      }
    } else if (n == -1) {
      st.data_ended = true;
    } else {
      st.stream.finished = true;
      s.busy = false;
      out = std::unexpected(broken(s, "reading the COPY data failed"));
      break;
    }
  }
  if (out) out = std::string_view(st.chunk);
  if (s.waits() == waits) co_await defer_completion();
  co_return out;
}

// ---------------------------------------------------------------------------
// CopyIn

struct CopyIn::State {
  explicit State(std::shared_ptr<Session> session) : stream(std::move(session)) {}
  Stream stream;
};

CopyIn::CopyIn(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
CopyIn::CopyIn(CopyIn&&) noexcept = default;
CopyIn& CopyIn::operator=(CopyIn&&) noexcept = default;
CopyIn::~CopyIn() = default;

bool CopyIn::finished() const noexcept { return !state_ || state_->stream.finished; }

namespace {

// Why a CopyIn call cannot go on, if it cannot.
std::optional<Error> copy_in_refusal(const Stream* stream) {
  if (stream == nullptr || stream->finished) return Error(ErrorKind::usage, "the COPY has ended");
  if (stream->session->conn() == nullptr) return gone(*stream->session);
  return std::nullopt;
}

// Ends the data with PQputCopyEnd (`reason` null for success) and sends it.
asio::awaitable<std::optional<Error>> end_copy(Session& s, const char* reason) {
  for (;;) {
    const int r = PQputCopyEnd(s.conn(), reason);
    if (r == 1) break;
    if (r < 0) co_return broken(s, "ending the COPY failed");
    if (auto e = co_await await_socket(s, wait::wait_write)) co_return e;
    if (PQflush(s.conn()) < 0) co_return broken(s, "sending to the server failed");
  }
  co_return co_await flush_all(s);
}

}  // namespace

asio::awaitable<std::expected<void, Error>> CopyIn::write(std::string_view data) {
  Stream* stream = state_ ? &state_->stream : nullptr;
  if (auto refused = copy_in_refusal(stream)) {
    co_await defer_completion();
    co_return std::unexpected(std::move(*refused));
  }
  std::shared_ptr<Session> session = stream->session;
  Session& s = *session;
  const auto waits = s.waits();
  std::optional<Error> err;
  while (!data.empty() && !err) {
    const std::size_t n = std::min<std::size_t>(data.size(), INT_MAX / 2);
    const int r = PQputCopyData(s.conn(), data.data(), static_cast<int>(n));
    s.sync_socket(false);
    if (r == 1) {
      data.remove_prefix(n);
    } else if (r < 0) {
      err = broken(s, "sending the COPY data failed");
    } else {
      err = co_await await_socket(s, wait::wait_write);
      if (!err && PQflush(s.conn()) < 0) err = broken(s, "sending the COPY data failed");
    }
  }
  // Everything handed over leaves libpq's buffer before the call returns, so
  // the buffer holds at most one piece however slow the server reads.
  if (!err) err = co_await flush_all(s);
  if (err) {
    if (s.conn() == nullptr) {
      stream->finished = true;
      s.busy = false;
    }
  }
  if (s.waits() == waits) co_await defer_completion();
  if (err) co_return std::unexpected(std::move(*err));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::uint64_t, Error>> CopyIn::finish() {
  Stream* stream = state_ ? &state_->stream : nullptr;
  if (auto refused = copy_in_refusal(stream)) {
    co_await defer_completion();
    co_return std::unexpected(std::move(*refused));
  }
  std::shared_ptr<Session> session = stream->session;
  const auto waits = session->waits();
  std::expected<std::uint64_t, Error> out;
  if (auto e = co_await end_copy(*session, nullptr)) {
    out = std::unexpected(std::move(*e));
  } else if (auto r = co_await stream->conclude()) {
    stream->rows = r->affected_rows();
    out = stream->rows;
  } else {
    out = std::unexpected(std::move(r.error()));
  }
  if (session->conn() == nullptr) {
    stream->finished = true;
    session->busy = false;
  }
  if (session->waits() == waits) co_await defer_completion();
  co_return out;
}

asio::awaitable<Error> CopyIn::abort(std::string_view reason) {
  Stream* stream = state_ ? &state_->stream : nullptr;
  if (auto refused = copy_in_refusal(stream)) {
    co_await defer_completion();
    co_return std::move(*refused);
  }
  std::shared_ptr<Session> session = stream->session;
  const auto waits = session->waits();
  std::string why(reason.substr(0, reason.find('\0')));
  Error out;
  if (auto e = co_await end_copy(*session, why.c_str())) {
    out = std::move(*e);
  } else if (auto r = co_await stream->conclude(); !r) {
    out = std::move(r.error());
  } else {
    out = Error(ErrorKind::usage, "the server accepted a COPY that was ended as failed");
  }
  if (session->conn() == nullptr) {
    stream->finished = true;
    session->busy = false;
  }
  if (session->waits() == waits) co_await defer_completion();
  co_return out;
}

// ---------------------------------------------------------------------------
// Connection

asio::awaitable<std::expected<CopyOut, Error>> Connection::copy_out(std::string_view sql) {
  // Held here: the Connection may be moved while the COPY starts.
  std::shared_ptr<Session> held = state_ != nullptr ? state_->session : nullptr;
  auto session = co_await open_stream(held, sql, PGRES_COPY_OUT);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return CopyOut(std::make_unique<CopyOut::State>(std::move(*session)));
}

asio::awaitable<std::expected<CopyIn, Error>> Connection::copy_in(std::string_view sql) {
  // Held here: the Connection may be moved while the COPY starts.
  std::shared_ptr<Session> held = state_ != nullptr ? state_->session : nullptr;
  auto session = co_await open_stream(held, sql, PGRES_COPY_IN);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return CopyIn(std::make_unique<CopyIn::State>(std::move(*session)));
}

}  // namespace brindle::pg
