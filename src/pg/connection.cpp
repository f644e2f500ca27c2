// The libpq client: non-blocking connect and statements, waiting on the
// connection's socket through Asio.
#include <brindle/pg.hpp>

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <unordered_map>

namespace brindle::pg {

namespace {

// Parameters beyond what the protocol can count.
constexpr std::size_t max_params = 65535;
// Statements with up to this many parameters bind them from stack arrays.
constexpr std::size_t stack_params = 32;
// Statement texts shorter than this are NUL-terminated in a stack buffer.
constexpr std::size_t stack_sql = 1024;

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Error connection_error(PGconn* conn, std::string_view fallback) {
  std::string msg = conn != nullptr ? trimmed(PQerrorMessage(conn)) : std::string();
  if (msg.empty()) msg = std::string(fallback);
  return Error(ErrorKind::connection, std::move(msg));
}

std::string field(const PGresult* r, int code) {
  const char* v = PQresultErrorField(r, code);
  return v != nullptr ? std::string(v) : std::string();
}

// A failed statement's result as an error, every field the server sent included.
Error result_error(const PGresult* r, PGconn* conn) {
  ErrorFields f;
  f.severity = field(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (f.severity.empty()) f.severity = field(r, PG_DIAG_SEVERITY);
  f.sqlstate = field(r, PG_DIAG_SQLSTATE);
  f.message = field(r, PG_DIAG_MESSAGE_PRIMARY);
  // Errors libpq raises itself have no fields, only a message.
  if (f.message.empty()) f.message = trimmed(PQresultErrorMessage(r));
  f.detail = field(r, PG_DIAG_MESSAGE_DETAIL);
  f.hint = field(r, PG_DIAG_MESSAGE_HINT);
  f.position = field(r, PG_DIAG_STATEMENT_POSITION);
  f.internal_position = field(r, PG_DIAG_INTERNAL_POSITION);
  f.internal_query = field(r, PG_DIAG_INTERNAL_QUERY);
  f.context = field(r, PG_DIAG_CONTEXT);
  f.schema = field(r, PG_DIAG_SCHEMA_NAME);
  f.table = field(r, PG_DIAG_TABLE_NAME);
  f.column = field(r, PG_DIAG_COLUMN_NAME);
  f.datatype = field(r, PG_DIAG_DATATYPE_NAME);
  f.constraint = field(r, PG_DIAG_CONSTRAINT_NAME);
  f.source_file = field(r, PG_DIAG_SOURCE_FILE);
  f.source_line = field(r, PG_DIAG_SOURCE_LINE);
  f.source_function = field(r, PG_DIAG_SOURCE_FUNCTION);
  const auto kind = PQstatus(conn) == CONNECTION_BAD ? ErrorKind::connection : ErrorKind::server;
  return Error(kind, std::move(f));
}

std::uint64_t affected_rows(PGresult* r) {
  const char* text = PQcmdTuples(r);
  std::uint64_t n = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), n);
  return n;
}

void ignore_notice(void*, const char*) {}

// Up to N elements on the stack, more on the heap.
template <class T, std::size_t N>
class SmallArray {
 public:
  explicit SmallArray(std::size_t n) : data_(n <= N ? stack_ : (heap_ = std::make_unique<T[]>(n)).get()) {}
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  T* data() noexcept { return data_; }

 private:
  T stack_[N];
  std::unique_ptr<T[]> heap_;
  T* data_;
};

// A statement text NUL-terminated for libpq; short ones stay on the stack.
class CString {
 public:
  explicit CString(std::string_view s) {
    if (s.size() < stack_sql) {
      std::memcpy(stack_, s.data(), s.size());
      stack_[s.size()] = '\0';
      ptr_ = stack_;
    } else {
      heap_.assign(s);
      ptr_ = heap_.c_str();
    }
  }
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;
  const char* get() const noexcept { return ptr_; }

 private:
  char stack_[stack_sql];
  std::string heap_;
  const char* ptr_;
};

// The parameters as libpq's four parallel arrays, all binary.
class Bound {
 public:
  explicit Bound(Params params)
      : n_(params.size()), types_(n_), values_(n_), lengths_(n_), formats_(n_) {
    for (std::size_t i = 0; i < n_; ++i) {
      types_[i] = params[i].type();
      values_[i] = params[i].data();
      lengths_[i] = params[i].length();
      formats_[i] = 1;
    }
  }
  int count() const noexcept { return static_cast<int>(n_); }
  const Oid* types() noexcept { return types_.data(); }
  const char* const* values() noexcept { return values_.data(); }
  const int* lengths() noexcept { return lengths_.data(); }
  const int* formats() noexcept { return formats_.data(); }

 private:
  std::size_t n_;
  SmallArray<Oid, stack_params> types_;
  SmallArray<const char*, stack_params> values_;
  SmallArray<int, stack_params> lengths_;
  SmallArray<int, stack_params> formats_;
};

// Each of these queues one message sequence with binary parameters and
// binary results. Everything they are given is copied into libpq's output
// buffer before they return.
bool submit(PGconn* conn, std::string_view sql, Params params) {
  Bound b(params);
  return PQsendQueryParams(conn, CString(sql).get(), b.count(), b.types(), b.values(), b.lengths(),
                           b.formats(), 1) == 1;
}

bool submit_prepare(PGconn* conn, const std::string& name, std::string_view sql, Params params) {
  Bound b(params);
  return PQsendPrepare(conn, name.c_str(), CString(sql).get(), b.count(), b.types()) == 1;
}

bool submit_prepared(PGconn* conn, const std::string& name, Params params) {
  Bound b(params);
  return PQsendQueryPrepared(conn, name.c_str(), b.count(), b.values(), b.lengths(), b.formats(),
                             1) == 1;
}

// Named server-side statements prepared on one connection, by statement text
// and parameter types.
class StatementCache {
 public:
  // Beyond this many, statements are sent unprepared.
  static constexpr std::size_t capacity = 256;

  // The name `sql` with these parameter types is prepared under, or nullptr.
  const std::string* find(std::string_view sql, Params params) {
    key_.assign(sql);
    key_.push_back('\0');  // statement texts hold no NUL, so the key is unambiguous
    for (const Param& p : params) {
      const Oid type = p.type();
      key_.append(reinterpret_cast<const char*>(&type), sizeof type);
    }
    const auto it = names_.find(key_);
    return it != names_.end() ? &it->second : nullptr;
  }
  // The key of the last find(), for add().
  const std::string& last_key() const noexcept { return key_; }

  bool full() const noexcept { return names_.size() >= capacity; }
  std::string next_name() { return "brindle_" + std::to_string(++made_); }
  void add(std::string key, std::string name) { names_.emplace(std::move(key), std::move(name)); }
  // Forgets every statement (the server's are gone, or going).
  void clear() noexcept { names_.clear(); }

 private:
  std::string key_;  // reused, so that a hit allocates nothing
  std::unordered_map<std::string, std::string> names_;
  std::uint64_t made_ = 0;
};

enum class Wake { ready, cancelled, failed };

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
  // How many waits have completed; a call that did not wait must still
  // complete through the executor.
  std::uint64_t waits() const noexcept { return waits_; }
  bool busy = false;
  // Present when the connection caches prepared statements.
  std::optional<StatementCache> statements;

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
    std::error_code ec;
    socket_.assign(s, ec);
    if (!ec) fd_ = s;
  }

  // Waits until the socket is ready: co_await the returned operation, then
  // pass its outcome to woke(). Kept apart so that a wait costs no coroutine
  // frame of its own.
  auto wait(asio::posix::descriptor_base::wait_type what, std::error_code& ec) {
    return socket_.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  }
  // How the wait ended. A wake-up after cancellation of the awaiting
  // coroutine, or after close(), reports `cancelled`.
  Wake woke(const std::error_code& ec, const asio::cancellation_state& cs) noexcept {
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
  // the connection. Idempotent.
  void close() noexcept {
    release_socket();
    if (conn_ != nullptr) PQfinish(std::exchange(conn_, nullptr));
  }

 private:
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

Error cancelled_error() { return Error(ErrorKind::cancelled, "the statement was cancelled"); }

// Completes a call that has not waited yet through the executor, so that the
// caller never resumes inside its own call.
asio::awaitable<void> defer_completion() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits for the flush of the queued statement, then for all of its results.
asio::awaitable<std::expected<Result, Error>> run_statement(Session& s) {
  using wait = asio::posix::descriptor_base::wait_type;
  Outstanding outstanding(s);
  PGconn* const conn = s.conn();
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  std::error_code ec;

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
    co_await s.wait(wait::wait_write, ec);
    const Wake w = s.woke(ec, cs);
    if (w != Wake::ready) co_return std::unexpected(woke_badly(w));
  }

  // Read loop: every result until PQgetResult says there is no more.
  std::optional<Result> ok;
  std::optional<Error> err;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      co_await s.wait(wait::wait_read, ec);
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
          err = Error(ErrorKind::usage, std::string("the statement returned result status ") +
                                            PQresStatus(PQresultStatus(r)));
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

// Why a statement cannot be sent on `session` now, if it cannot.
std::optional<Error> refusal(const Session* session, std::string_view sql, Params params) {
  if (session == nullptr || session->conn() == nullptr) {
    if (session != nullptr && session->broken())
      return Error(ErrorKind::connection, "the connection has broken");
    return Error(ErrorKind::usage, "the connection is closed");
  }
  if (session->busy) return Error(ErrorKind::usage, "another statement is outstanding on this connection");
  if (params.size() > max_params)
    return Error(ErrorKind::usage,
                 "a statement takes at most 65535 parameters, got " + std::to_string(params.size()));
  if (sql.find('\0') != std::string_view::npos)
    return Error(ErrorKind::usage, "the statement text contains a NUL byte");
  return std::nullopt;
}

// Queues one statement with `queue`; the error when libpq would not.
template <class Queue>
std::optional<Error> queue_statement(Session& s, Queue queue) {
  PGconn* const conn = s.conn();
  if (conn == nullptr) {
    return s.broken() ? Error(ErrorKind::connection, "the connection has broken")
                      : Error(ErrorKind::usage, "the connection is closed");
  }
  if (!queue(conn)) {
    const bool bad = PQstatus(conn) == CONNECTION_BAD;
    Error e(bad ? ErrorKind::connection : ErrorKind::usage, trimmed(PQerrorMessage(conn)));
    if (bad) s.mark_broken();
    return e;
  }
  s.sync_socket(false);
  return std::nullopt;
}

// Executes a statement prepared on this connection, preparing it first on
// its first use. A statement the server refuses to prepare is not cached.
asio::awaitable<std::expected<Result, Error>> send_cached(Session& s, std::string_view sql,
                                                          Params params) {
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
    if (auto e = queue_statement(s, [&](PGconn* c) { return submit_prepare(c, fresh, sql, params); }))
      co_return std::unexpected(std::move(*e));
    auto prepared = co_await run_statement(s);
    if (!prepared) co_return prepared;
    cache.add(std::move(key), std::move(fresh));
    name = cache.find(sql, params);
  }
  if (auto e = queue_statement(s, [&](PGconn* c) { return submit_prepared(c, *name, params); }))
    co_return std::unexpected(std::move(*e));
  auto result = co_await run_statement(s);
  // The server no longer knows the statement (DEALLOCATE, DISCARD ALL):
  // start afresh, so that the next statements are prepared again.
  if (!result && result.error().sqlstate() == "26000") cache.clear();
  co_return result;
}

}  // namespace

struct Connection::State {
  std::shared_ptr<Session> session;
};

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

asio::awaitable<std::expected<Connection, Error>> Connection::connect(std::string conninfo,
                                                                     ConnectOptions options) {
  using wait = asio::posix::descriptor_base::wait_type;
  auto fail = [](Error e) -> asio::awaitable<std::expected<Connection, Error>> {
    co_await defer_completion();
    co_return std::unexpected(std::move(e));
  };

  // Parse first: libpq's parse errors quote pieces of the string, which may
  // be a password, so they are not passed on.
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr)
    co_return co_await fail(Error(ErrorKind::connection, "the connection string is not valid"));
  PQconninfoFree(parsed);

  PGconn* conn = PQconnectStart(conninfo.c_str());
  if (conn == nullptr) co_return co_await fail(Error(ErrorKind::connection, "out of memory"));
  auto session = std::make_shared<Session>(co_await asio::this_coro::executor, conn);
  if (PQstatus(conn) == CONNECTION_BAD)
    co_return co_await fail(connection_error(conn, "could not start connecting"));
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);

  // libpq's connect protocol: start as if PQconnectPoll had asked for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    session->sync_socket(true);
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) {
      Error e = connection_error(conn, "could not connect");
      if (session->waits() == 0) co_await defer_completion();
      co_return std::unexpected(std::move(e));
    }
    std::error_code ec;
    co_await session->wait(status == PGRES_POLLING_READING ? wait::wait_read : wait::wait_write, ec);
    const Wake w = session->woke(ec, co_await asio::this_coro::cancellation_state);
    if (w == Wake::cancelled)
      co_return std::unexpected(Error(ErrorKind::cancelled, "connecting was cancelled"));
    if (w == Wake::failed)
      co_return std::unexpected(connection_error(conn, "waiting on the connection's socket failed"));
    status = PQconnectPoll(conn);
  }

  if (PQsetnonblocking(conn, 1) != 0) {
    Error e = connection_error(conn, "could not make the connection non-blocking");
    if (session->waits() == 0) co_await defer_completion();
    co_return std::unexpected(std::move(e));
  }
  if (options.cache_statements) session->statements.emplace();
  if (session->waits() == 0) co_await defer_completion();
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  co_return Connection(std::move(state));
}

asio::awaitable<std::expected<Result, Error>> Connection::send(Operation, std::string_view sql,
                                                               Params params) {
  // Hold the session, not `this`: the Connection may be moved or destroyed
  // while the statement is in flight.
  std::shared_ptr<Session> session = state_ != nullptr ? state_->session : nullptr;

  if (std::optional<Error> refused = refusal(session.get(), sql, params)) {
    co_await defer_completion();
    co_return std::unexpected(std::move(*refused));
  }
  const auto waits = session->waits();
  std::expected<Result, Error> result;
  if (session->statements) {
    result = co_await send_cached(*session, sql, params);
  } else if (auto e = queue_statement(*session, [&](PGconn* c) { return submit(c, sql, params); })) {
    result = std::unexpected(std::move(*e));
  } else {
    result = co_await run_statement(*session);
  }
  if (session->waits() == waits) co_await defer_completion();
  co_return result;
}

bool Connection::is_open() const noexcept {
  if (state_ == nullptr || state_->session == nullptr) return false;
  PGconn* conn = state_->session->conn();
  return conn != nullptr && PQstatus(conn) == CONNECTION_OK;
}

int Connection::backend_pid() const noexcept {
  if (state_ == nullptr || state_->session == nullptr || state_->session->conn() == nullptr) return 0;
  return PQbackendPID(state_->session->conn());
}

void Connection::close() noexcept {
  if (state_ != nullptr && state_->session != nullptr) state_->session->close();
}

}  // namespace brindle::pg
