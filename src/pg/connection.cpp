// Connection: connecting without blocking, and the entry point of every
// statement.
#include "pg/connect_plan.hpp"
#include "pg/connection_state.hpp"
#include "pg/submit.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <libpq-fe.h>

#include <chrono>
#include <vector>

namespace brindle::pg {

using detail::defer_completion;
using detail::Session;
using detail::wait_type;
using detail::Wake;

namespace {
// Stands in for libpq's default processor, which prints the server's notices to stderr.
void ignore_notice(void*, const char*) {}

// Why a statement cannot be sent on `session` now, if it cannot.
std::optional<Error> refusal(const Session* session, std::string_view sql, Params params) {
  // Has to come first: the next line dereferences the session, which is null for a Connection
  // without state.
  if (auto e = detail::unusable(session)) return e;
  if (session->busy) return Error(ErrorKind::usage, "another statement is outstanding on this connection");
  if (params.size() > detail::max_params)
    return Error(ErrorKind::usage,
                 "a statement takes at most 65535 parameters, got " + std::to_string(params.size()));
  // libpq takes the statement as a C string, so a NUL would silently cut it short and run only the
  // part before it.
  if (sql.find('\0') != std::string_view::npos)
    return Error(ErrorKind::usage, "the statement text contains a NUL byte");
  return std::nullopt;
}
}  // namespace

Connection::Connection(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// A moved-from Connection is left with a null state_, which is why the methods below test for it
// before use.
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Closing comes first because dropping state_ alone may not end the old session: a statement
    // in flight holds it too.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

namespace {

// The options' defaults, then the connection string (expanded by libpq) or
// the attempt's own parameters, then the options' overrides: for a keyword
// given more than once, libpq takes the last value that is not empty.
PGconn* start_attempt(const std::string& conninfo, const detail::ConnectAttempt& a,
                      const ConnectOptions& options) {
  // Only pointers are collected, so the strings behind them must live until PQconnectStartParams
  // is called below. That is why dbname is static and add takes references.
  std::vector<const char*> keywords, values;
  auto add = [&](const std::string& keyword, const std::string& value) {
    keywords.push_back(keyword.c_str());
    values.push_back(value.c_str());
  };
  for (const auto& [k, v] : options.defaults) add(k, v);
  static const std::string dbname = "dbname";
  const bool whole_string = a.keywords.empty();
  if (whole_string) add(dbname, conninfo);
  for (std::size_t i = 0; i < a.keywords.size(); ++i) add(a.keywords[i], a.values[i]);
  for (const auto& [k, v] : options.overrides) add(k, v);
  // libpq finds the end of both arrays by the null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  // The last argument lets libpq expand dbname as a connection string. It is 0 for separate
  // keywords, whose dbname is already a plain name.
  return PQconnectStartParams(keywords.data(), values.data(), whole_string ? 1 : 0);
}

// The error of an attempt that failed, with the SQLSTATE when the server sent one.
Error attempt_error(PGconn* conn, std::string_view fallback) {
  const Error e = detail::connection_error(conn, fallback);
  // A failed connection has no result object to ask for the SQLSTATE, so it is taken out of the
  // verbose text.
  ErrorFields f = detail::connect_error_fields(std::string(e.message()));
  f.password_needed = PQconnectionNeedsPassword(conn) == 1;
  return Error(ErrorKind::connection, std::move(f));
}

std::string duration_text(std::chrono::milliseconds d) {
  // Whole seconds are shown as such: 5000 ms reads "5 s", while 1500 ms stays "1500 ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Connects `session`'s libpq connection, made by start_attempt, giving up
// after `timeout`.
asio::awaitable<std::optional<Error>> establish(Session& session, const ConnectOptions& options,
                                                const detail::ConnectAttempt& attempt,
                                                std::optional<std::chrono::milliseconds> timeout) {
  using namespace asio::experimental::awaitable_operators;
  PGconn* const conn = session.conn();
  // libpq can fail before there is a socket to wait on, for instance over a bad parameter; polling
  // would not help then.
  if (PQstatus(conn) == CONNECTION_BAD) co_return attempt_error(conn, "could not start connecting");
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  // Verbose while connecting, so that a server's refusal carries its SQLSTATE.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  std::optional<asio::steady_timer> timer;
  // One timer runs for the whole attempt, not for each wait, so a server that answers in small
  // steps cannot stretch the limit.
  if (timeout) timer.emplace(co_await asio::this_coro::executor, *timeout);

  // libpq's connect protocol: start as if PQconnectPoll had asked for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    // Repeated in each round, since libpq may replace its socket between polls, as when it moves
    // on to a host's next address. It comes before the test for success so that the final socket
    // is picked up as well.
    session.sync_socket(true);
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return attempt_error(conn, "could not connect");
    boost::system::error_code ec;
    const auto what = status == PGRES_POLLING_READING ? wait_type::wait_read : wait_type::wait_write;
    if (timer) {
      boost::system::error_code timer_ec;
      // The first of the two to finish wins and the other is cancelled; index 1 is the timer.
      // redirect_error turns the timer's error into a value instead of an exception.
      auto first = co_await (session.wait(what, ec) ||
                             timer->async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
      if (first.index() == 1) {
        std::string msg = "connecting timed out after " + duration_text(*timeout);
        if (!attempt.host.empty()) msg += " (host " + attempt.host + ")";
        co_return Error(ErrorKind::connection, std::move(msg));
      }
    } else {
      co_await session.wait(what, ec);
    }
    // Sorted out before libpq is polled again, so that a cancelled or failed wait ends the attempt
    // here.
    const Wake w = session.woke(ec, cs);
    if (w == Wake::cancelled) co_return Error(ErrorKind::cancelled, "connecting was cancelled");
    if (w == Wake::failed)
      co_return detail::connection_error(conn, "waiting on the connection's socket failed");
    status = PQconnectPoll(conn);
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);

  // Without this, sending a large statement could block the event loop's thread while the socket's
  // buffer is full.
  if (PQsetnonblocking(conn, 1) != 0)
    co_return detail::connection_error(conn, "could not make the connection non-blocking");
  // Left empty when caching is off, so its presence also says whether statements are cached.
  if (options.cache_statements) session.statements.emplace();
  co_return std::nullopt;
}

// Several hosts: each one's reason, in order.
void add_reason(std::optional<Error>& failed, const Error& e) {
  if (!failed) {
    failed = e;
    return;
  }
  // Builds a new error from the old fields: "a failed" and "b failed" become "a failed; b failed".
  // The first SQLSTATE found is kept, and a password needed by one host marks the whole error.
  ErrorFields f = failed->fields();
  f.message += "; " + std::string(e.message());
  if (f.sqlstate.empty()) f.sqlstate = e.fields().sqlstate;
  f.password_needed = f.password_needed || e.fields().password_needed;
  failed = Error(ErrorKind::connection, std::move(f));
}

}  // namespace

// Takes the string and options by value, so that the coroutine keeps its own copies while it is
// suspended. Hosts are tried in order until one connects or the caller cancels.
asio::awaitable<std::expected<Connection, Error>> Connection::connect(std::string conninfo,
                                                                      ConnectOptions options) {
  auto plan = detail::plan_connect(conninfo, options.connect_timeout);
  std::optional<Error> failed;
  std::shared_ptr<Session> session;
  bool waited = false;
  if (!plan) {
    failed = std::move(plan.error());
  } else {
    for (const detail::ConnectAttempt& attempt : plan->attempts) {
      PGconn* conn = start_attempt(conninfo, attempt, options);
      // libpq returns null only when it cannot allocate the connection; other failures come back
      // as an object with a bad status, which establish reports.
      if (conn == nullptr) {
        add_reason(failed, Error(ErrorKind::connection, "out of memory"));
        continue;
      }
      session = std::make_shared<Session>(co_await asio::this_coro::executor, conn);
      std::optional<Error> e = co_await establish(*session, options, attempt, plan->timeout);
      // Read before the session is released below, and remembered across hosts: one real wait is
      // enough to have gone through the executor.
      waited = waited || session->waits() > 0;
      if (!e) {
        // Reasons gathered from earlier hosts no longer matter once one has connected.
        failed.reset();
        break;
      }
      session.reset();
      // Cancellation concerns the whole call, so it replaces the other hosts' reasons and no
      // further host is tried.
      if (e->kind() == ErrorKind::cancelled) {
        failed = std::move(*e);
        break;
      }
      add_reason(failed, *e);
    }
  }
  // Every outcome completes through the executor: only a call that waited already did.
  if (!waited) co_await defer_completion();
  // The plan has at least one attempt and each failure leaves a reason, so `failed` holds an error
  // whenever there is no session.
  if (failed || session == nullptr) co_return std::unexpected(std::move(*failed));
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  co_return Connection(std::move(state));
}

asio::awaitable<std::expected<Result, Error>> Connection::send(Operation op, std::string_view sql,
                                                               Params params) {
  // Hold the session, not `this`: the Connection may be moved or destroyed
  // while the statement is in flight.
  std::shared_ptr<Session> session = state_ != nullptr ? state_->session : nullptr;
  // Compared with the count at the end to tell whether this call really waited. If not, the
  // completion is deferred, so a caller is not resumed from within its own call.
  const std::uint64_t waits = session != nullptr ? session->waits() : 0;
  std::expected<Result, Error> result;
  // The checks run before anything is sent, so a refusal leaves a statement already in flight
  // undisturbed.
  if (std::optional<Error> refused = refusal(session.get(), sql, params))
    result = std::unexpected(std::move(*refused));
  else if (session->pipeline)
    result = co_await detail::send_pipelined(*session, op, sql, params);
  else
    result = co_await detail::send_one(*session, sql, params);
  // Every outcome completes through the executor: only a call that waited already did.
  if (session == nullptr || session->waits() == waits) co_await defer_completion();
  co_return result;
}

asio::awaitable<std::vector<std::expected<Result, Error>>> Connection::send_batch(
    std::span<const Statement> statements) {
  std::shared_ptr<Session> session = state_ != nullptr ? state_->session : nullptr;
  const std::uint64_t waits = session != nullptr ? session->waits() : 0;
  std::optional<Error> refused;
  // The batch is checked as a whole before any of it is sent: one statement that cannot go stops
  // them all, and the first reason is copied into every slot.
  for (const Statement& s : statements)
    if (!refused) refused = refusal(session.get(), s.sql, s.params);
  std::vector<std::expected<Result, Error>> results;
  if (refused) {
    for (std::size_t i = 0; i < statements.size(); ++i) results.emplace_back(std::unexpected(*refused));
  } else {
    results = co_await detail::send_together(*session, statements);
  }
  if (session == nullptr || session->waits() == waits) co_await defer_completion();
  co_return results;
}

std::expected<void, Error> Connection::begin_pipeline(PipelineOptions options) {
  Session* session = state_ != nullptr ? state_->session.get() : nullptr;
  // Empty text and parameters pass their own checks, so this asks only whether the session is
  // usable and free.
  if (auto refused = refusal(session, {}, {})) return std::unexpected(std::move(*refused));
  if (auto e = detail::enter_pipeline(*session, options)) return std::unexpected(std::move(*e));
  return {};
}

asio::awaitable<std::expected<void, Error>> Connection::end_pipeline() {
  std::shared_ptr<Session> session = state_ != nullptr ? state_->session : nullptr;
  const std::uint64_t waits = session != nullptr ? session->waits() : 0;
  std::optional<Error> failed = refusal(session.get(), {}, {});
  // The local shared pointer keeps the session alive across this wait, even if the Connection is
  // moved or destroyed meanwhile.
  if (!failed) failed = co_await detail::leave_pipeline(*session);
  if (session == nullptr || session->waits() == waits) co_await defer_completion();
  if (failed) co_return std::unexpected(std::move(*failed));
  co_return std::expected<void, Error>{};
}

bool Connection::in_pipeline() const noexcept {
  return state_ != nullptr && state_->session != nullptr && state_->session->conn() != nullptr &&
         state_->session->pipeline.has_value();
}

bool Connection::is_open() const noexcept {
  if (state_ == nullptr || state_->session == nullptr) return false;
  PGconn* conn = state_->session->conn();
  // Reports what libpq last knew and reads nothing, so a connection the server has since ended can
  // still count as open; idle() looks at the socket.
  return conn != nullptr && PQstatus(conn) == CONNECTION_OK;
}

bool Connection::idle() const noexcept {
  if (state_ == nullptr || state_->session == nullptr) return false;
  const Session& session = *state_->session;
  PGconn* conn = session.conn();
  // Has to come before the read below, which could otherwise take in data meant for a statement or
  // pipeline under way.
  if (conn == nullptr || session.broken() || session.busy || session.pipeline) return false;
  // Nothing is awaited, so reading here takes nothing from a statement: it
  // only notices a connection the server ended.
  if (PQconsumeInput(conn) == 0) return false;
  // Asked after the read, so that it reflects what just arrived. An open or failed transaction
  // does not count as idle.
  return PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE && !PQisBusy(conn);
}

// Gives 0 without a connection, as libpq itself does.
int Connection::backend_pid() const noexcept {
  if (state_ == nullptr || state_->session == nullptr || state_->session->conn() == nullptr) return 0;
  return PQbackendPID(state_->session->conn());
}

// The number is libpq's: 160002 stands for 16.2. With no connection it is 0, so a test for a
// minimum version fails.
int Connection::server_version() const noexcept {
  if (state_ == nullptr || state_->session == nullptr || state_->session->conn() == nullptr) return 0;
  return PQserverVersion(state_->session->conn());
}

void Connection::close() noexcept {
  // Closes the session but keeps the object, as a statement in flight may share it.
  if (state_ != nullptr && state_->session != nullptr) state_->session->close();
}

}  // namespace brindle::pg
