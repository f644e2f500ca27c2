// Connection: connecting without blocking, and the entry point of every
// statement.
#include "pg/connection_state.hpp"
#include "pg/submit.hpp"

#include <libpq-fe.h>

namespace brindle::pg {

using detail::defer_completion;
using detail::Session;
using detail::Wake;
using detail::wait_type;

namespace {
void ignore_notice(void*, const char*) {}

// Why a statement cannot be sent on `session` now, if it cannot.
std::optional<Error> refusal(const Session* session, std::string_view sql, Params params) {
  if (auto e = detail::unusable(session)) return e;
  if (session->busy) return Error(ErrorKind::usage, "another statement is outstanding on this connection");
  if (params.size() > detail::max_params)
    return Error(ErrorKind::usage,
                 "a statement takes at most 65535 parameters, got " + std::to_string(params.size()));
  if (sql.find('\0') != std::string_view::npos)
    return Error(ErrorKind::usage, "the statement text contains a NUL byte");
  return std::nullopt;
}
}  // namespace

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

namespace {

// Connects `session`'s libpq connection, made with PQconnectStart.
asio::awaitable<std::optional<Error>> establish(Session& session, const ConnectOptions& options) {
  PGconn* const conn = session.conn();
  if (PQstatus(conn) == CONNECTION_BAD) co_return detail::connection_error(conn, "could not start connecting");
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);

  // libpq's connect protocol: start as if PQconnectPoll had asked for writing.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    session.sync_socket(true);
    if (status == PGRES_POLLING_OK) break;
    if (status == PGRES_POLLING_FAILED) co_return detail::connection_error(conn, "could not connect");
    std::error_code ec;
    co_await session.wait(status == PGRES_POLLING_READING ? wait_type::wait_read : wait_type::wait_write, ec);
    const Wake w = session.woke(ec, cs);
    if (w == Wake::cancelled) co_return Error(ErrorKind::cancelled, "connecting was cancelled");
    if (w == Wake::failed)
      co_return detail::connection_error(conn, "waiting on the connection's socket failed");
    status = PQconnectPoll(conn);
  }

  if (PQsetnonblocking(conn, 1) != 0)
    co_return detail::connection_error(conn, "could not make the connection non-blocking");
  if (options.cache_statements) session.statements.emplace();
  co_return std::nullopt;
}

// Parse first: libpq's parse errors quote pieces of the string, which may
// be a password, so they are not passed on.
std::optional<Error> check_conninfo(const std::string& conninfo) {
  char* parse_error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr) return Error(ErrorKind::connection, "the connection string is not valid");
  PQconninfoFree(parsed);
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<Connection, Error>> Connection::connect(std::string conninfo,
                                                                     ConnectOptions options) {
  std::optional<Error> failed = check_conninfo(conninfo);
  std::shared_ptr<Session> session;
  if (!failed) {
    PGconn* conn = PQconnectStart(conninfo.c_str());
    if (conn == nullptr) {
      failed = Error(ErrorKind::connection, "out of memory");
    } else {
      session = std::make_shared<Session>(co_await asio::this_coro::executor, conn);
      failed = co_await establish(*session, options);
    }
  }
  // Every outcome completes through the executor: only a call that waited already did.
  if (session == nullptr || session->waits() == 0) co_await defer_completion();
  if (failed) co_return std::unexpected(std::move(*failed));
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  co_return Connection(std::move(state));
}

asio::awaitable<std::expected<Result, Error>> Connection::send(Operation op, std::string_view sql,
                                                               Params params) {
  // Hold the session, not `this`: the Connection may be moved or destroyed
  // while the statement is in flight.
  std::shared_ptr<Session> session = state_ != nullptr ? state_->session : nullptr;
  const std::uint64_t waits = session != nullptr ? session->waits() : 0;
  std::expected<Result, Error> result;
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
  if (auto refused = refusal(session, {}, {})) return std::unexpected(std::move(*refused));
  if (auto e = detail::enter_pipeline(*session, options)) return std::unexpected(std::move(*e));
  return {};
}

asio::awaitable<std::expected<void, Error>> Connection::end_pipeline() {
  std::shared_ptr<Session> session = state_ != nullptr ? state_->session : nullptr;
  const std::uint64_t waits = session != nullptr ? session->waits() : 0;
  std::optional<Error> failed = refusal(session.get(), {}, {});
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
