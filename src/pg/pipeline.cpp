// Pipelined sending: statements queued in libpq's pipeline mode, written
// while the socket takes them, their answers read in order as they arrive.
#include "pg/connection_state.hpp"
#include "pg/submit.hpp"

namespace brindle::pg::detail {

namespace {

using Pending = Pipeline::Pending;

// Output queued beyond this is written out before the next call completes,
// which bounds libpq's buffer and gives the answers read meanwhile a place.
constexpr std::size_t flush_threshold = 64 * 1024;

bool is_commit(std::string_view sql) {
  while (!sql.empty() && (sql.front() == ' ' || sql.front() == '\n' || sql.front() == '\t'))
    sql.remove_prefix(1);
  if (sql.size() < 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if ((sql[i] | 0x20) != "commit"[i]) return false;
  return sql.size() == 6 || !((sql[6] | 0x20) >= 'a' && (sql[6] | 0x20) <= 'z');
}

// `e` with the failed statement's position and text.
Error located(Error e, const Pipeline& p, const Pending& entry) {
  ErrorFields f = e.fields();
  f.statement_position = entry.position;
  f.statement = p.text(entry.text);
  return Error(e.kind(), std::move(f));
}

// What a statement somebody waits for gets after a failure.
Error failure_for(const Pipeline& p, Error own) {
  return p.sticky() && p.failure() ? *p.failure() : std::move(own);
}

void deliver(Pipeline& p, const Pending& entry, std::expected<Result, Error> r) {
  if (entry.slot < 0) return;
  auto& slot = p.slots[static_cast<std::size_t>(entry.slot)];
  if (!slot) slot = std::move(r);
}

// A statement's failure: the pipeline's first if it is sticky, the
// statement's own result if somebody waits for it.
void failed(Pipeline& p, const Pending& entry, Error e) {
  if (p.sticky()) p.fail(e);
  deliver(p, entry, std::unexpected(failure_for(p, std::move(e))));
}

// The connection broke: the pipeline has failed, and the session is closed.
Error broke(Session& s, Pipeline& p, std::string_view fallback) {
  Error e = connection_error(s.conn(), fallback);
  if (p.failure() && p.failure()->kind() == ErrorKind::connection) e = *p.failure();
  p.fail(e);
  s.mark_broken();
  return p.sticky() ? *p.failure() : e;
}

// Takes every answer that has arrived, without waiting, in order. An error
// means the session is closed (broken, or in a state this client cannot
// drive).
std::optional<Error> take_available(Session& s, Pipeline& p) {
  PGconn* const conn = s.conn();
  auto& queue = p.pending();
  while (!queue.empty() && PQisBusy(conn) == 0) {
    Pending& entry = queue.front();
    PGresult* r = PQgetResult(conn);
    s.sync_socket(false);
    if (PQstatus(conn) == CONNECTION_BAD) {
      // A terminated backend sends its FATAL error, then hangs up.
      if (r != nullptr && PQresultStatus(r) == PGRES_FATAL_ERROR)
        p.fail(located(Error(ErrorKind::connection, result_error(r, conn).fields()), p, entry));
      if (r != nullptr) PQclear(r);
      return broke(s, p, "the connection broke with answers pending");
    }
    if (r == nullptr) {
      if (entry.kind == Pending::Kind::sync) {
        s.close();
        return Error(ErrorKind::usage, "the pipeline's answers went out of step");
      }
      if (!entry.answered)
        failed(p, entry, located(Error(ErrorKind::usage, "the statement returned no result"), p, entry));
      queue.pop_front();
      continue;
    }
    const ExecStatusType status = PQresultStatus(r);
    if (entry.kind == Pending::Kind::sync) {
      PQclear(r);
      if (status != PGRES_PIPELINE_SYNC) {
        s.close();
        return Error(ErrorKind::usage, "the pipeline's answers went out of step");
      }
      queue.pop_front();
      continue;
    }
    const bool first = !entry.answered;
    entry.answered = true;
    switch (status) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK: {
        if (!first || entry.kind == Pending::Kind::parse) {
          PQclear(r);
          break;
        }
        // The COMMIT of a failed transaction succeeds with the tag ROLLBACK.
        if (std::string_view(PQcmdStatus(r)) == "ROLLBACK" && is_commit(p.text(entry.text))) {
          PQclear(r);
          failed(p, entry,
                 located(Error(ErrorKind::server, "the transaction had failed; the server rolled it back"), p,
                         entry));
          break;
        }
        if (entry.slot < 0) {
          PQclear(r);
          break;
        }
        const auto n = affected_rows(r);
        deliver(p, entry, Result(r, n));
        break;
      }
      case PGRES_FATAL_ERROR: {
        Error e = located(result_error(r, conn), p, entry);
        PQclear(r);
        // FATAL and PANIC end the session (a terminated backend): the
        // connection is broken even before libpq sees it close.
        if (e.severity() == "FATAL" || e.severity() == "PANIC") {
          p.fail(Error(ErrorKind::connection, e.fields()));
          return broke(s, p, "the server ended the session");
        }
        if (first) failed(p, entry, std::move(e));
        break;
      }
      case PGRES_PIPELINE_ABORTED:
        PQclear(r);
        failed(p, entry,
               located(Error(ErrorKind::server, "not run: an earlier statement of the pipeline failed"), p,
                       entry));
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        PQclear(r);
        s.close();
        return Error(ErrorKind::usage, "the statement started a COPY, which this client does not run");
      case PGRES_BAD_RESPONSE: PQclear(r); return broke(s, p, "the server's response was not understood");
      default:
        if (first) {
          failed(p, entry,
                 located(Error(ErrorKind::usage,
                               std::string("the statement returned result status ") + PQresStatus(status)),
                         p, entry));
        }
        PQclear(r);
        break;
    }
  }
  return std::nullopt;
}

// Writes what is queued and reads answers until `done()`, waiting on the
// socket for whichever it can do. An error means the session is closed.
template <class Done>
asio::awaitable<std::optional<Error>> pump(Session& s, Pipeline& p, Done done) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    PGconn* const conn = s.conn();
    if (conn == nullptr) co_return cancelled_error();  // closed meanwhile
    const int flushed = PQflush(conn);
    s.sync_socket(false);
    if (flushed < 0) co_return broke(s, p, "sending the pipeline failed");
    if (flushed == 0) p.unflushed = 0;
    if (auto e = take_available(s, p)) co_return e;
    if (done()) co_return std::nullopt;
    boost::system::error_code ec;
    if (flushed == 1)
      co_await s.wait_read_or_write(ec);
    else
      co_await s.wait(wait_type::wait_read, ec);
    const Wake w = s.woke(ec, cs);
    if (w == Wake::cancelled) {
      s.close();
      co_return cancelled_error();
    }
    if (w == Wake::failed) co_return broke(s, p, "waiting on the connection's socket failed");
    // A failure here drops the connection; take_available then reports it,
    // with whatever the server sent before.
    (void)PQconsumeInput(s.conn());
    s.sync_socket(false);
  }
}

// Queues one statement; `parse_once` keeps consecutive ones of one text
// (and parameter types) on one unnamed statement.
std::optional<Error> queue_one(Session& s, Pipeline& p, std::string_view sql, Params params,
                               std::int32_t slot, bool parse_once) {
  const std::uint32_t text = p.text_index(sql);
  const std::uint64_t position = p.next_position();
  auto refused = [&](Error e) {
    if (p.sticky()) p.fail(located(e, p, Pending{Pending::Kind::statement, text, position}));
    return e;
  };
  if (parse_once) {
    std::string& key = p.scratch_key();
    statement_key(key, sql, params);
    if (key != p.unnamed_key()) {
      p.unnamed_key().clear();
      if (auto e = queue_statement(s, [&](PGconn* c) { return submit_prepare(c, "", sql, params); }))
        return refused(std::move(*e));
      p.pending().push_back({Pending::Kind::parse, text, position});
      std::swap(p.unnamed_key(), key);
      p.unflushed += sql.size();
    }
    if (auto e = queue_statement(s, [&](PGconn* c) { return submit_prepared(c, "", params); }))
      return refused(std::move(*e));
  } else {
    // PQsendQueryParams parses into the unnamed statement too.
    p.unnamed_key().clear();
    if (auto e = queue_statement(s, [&](PGconn* c) { return submit(c, sql, params); }))
      return refused(std::move(*e));
    p.unflushed += sql.size();
  }
  p.pending().push_back({Pending::Kind::statement, text, position, slot});
  p.unflushed += 32;
  for (const Param& param : params) p.unflushed += 4 + static_cast<std::size_t>(param.length());
  return std::nullopt;
}

std::optional<Error> queue_sync(Session& s, Pipeline& p) {
  if (PQpipelineSync(s.conn()) != 1) {
    Error e = broke(s, p, "could not queue the pipeline's end");
    return e;
  }
  s.sync_socket(false);
  p.pending().push_back({Pending::Kind::sync, 0, 0});
  return std::nullopt;
}

std::optional<Error> queue_flush_request(Session& s, Pipeline& p) {
  if (PQsendFlushRequest(s.conn()) != 1) return broke(s, p, "could not ask the server for its answers");
  s.sync_socket(false);
  return std::nullopt;
}

}  // namespace

std::uint32_t Pipeline::text_index(std::string_view sql) {
  if (!texts_.empty() && texts_.back() == sql) return static_cast<std::uint32_t>(texts_.size() - 1);
  for (std::size_t i = 0; i < texts_.size(); ++i)
    if (texts_[i] == sql) return static_cast<std::uint32_t>(i);
  texts_.emplace_back(sql);
  return static_cast<std::uint32_t>(texts_.size() - 1);
}

std::optional<Error> enter_pipeline(Session& s, PipelineOptions options) {
  if (s.pipeline) return Error(ErrorKind::usage, "the connection is already in a pipeline");
  if (PQenterPipelineMode(s.conn()) != 1)
    return Error(ErrorKind::usage, "could not enter pipeline mode: " + trimmed(PQerrorMessage(s.conn())));
  if (options.inside_transaction && PQtransactionStatus(s.conn()) != PQTRANS_INTRANS)
    options.inside_transaction = false;
  s.pipeline.emplace(true, options);
  return std::nullopt;
}

asio::awaitable<std::optional<Error>> leave_pipeline(Session& s) {
  if (!s.pipeline) co_return Error(ErrorKind::usage, "the connection is not in a pipeline");
  Pipeline& p = *s.pipeline;
  // Inside the caller's transaction, everything sent answered and nothing
  // failed (the last call waited for it all): the pipeline ends without a
  // sync's round trip. libpq refuses to leave while anything is
  // outstanding, and then a sync is sent.
  if (p.options().inside_transaction && p.pending().empty() && p.unflushed == 0 && !p.failure() &&
      PQexitPipelineMode(s.conn()) == 1) {
    s.pipeline.reset();
    co_return std::nullopt;
  }
  Outstanding outstanding(s);
  if (auto e = queue_sync(s, p)) co_return e;
  if (auto e = co_await pump(s, p, [&] { return p.pending().empty(); })) co_return e;
  outstanding.finish();
  std::optional<Error> failure = p.failure();
  s.pipeline.reset();
  if (PQexitPipelineMode(s.conn()) != 1) {
    Error e(ErrorKind::usage, "could not leave pipeline mode: " + trimmed(PQerrorMessage(s.conn())));
    s.close();
    co_return e;
  }
  co_return failure;
}

asio::awaitable<std::expected<Result, Error>> send_pipelined(Session& s, Operation op, std::string_view sql,
                                                             Params params) {
  Pipeline& p = *s.pipeline;
  if (p.failure()) co_return std::unexpected(*p.failure());
  const bool parse_once = p.options().parse_once;
  if (op == Operation::execute) {
    if (auto e = queue_one(s, p, sql, params, -1, parse_once)) co_return std::unexpected(std::move(*e));
    if (p.unflushed >= flush_threshold) {
      Outstanding outstanding(s);
      if (auto e = co_await pump(s, p, [&] { return p.unflushed == 0; }))
        co_return std::unexpected(std::move(*e));
      outstanding.finish();
    }
    if (p.failure()) co_return std::unexpected(*p.failure());
    co_return Result();
  }
  // A statement whose rows are used: wait for it, and so for all before it.
  p.slots.clear();
  p.slots.emplace_back();
  if (auto e = queue_one(s, p, sql, params, 0, parse_once)) co_return std::unexpected(std::move(*e));
  if (auto e = queue_flush_request(s, p)) co_return std::unexpected(std::move(*e));
  Outstanding outstanding(s);
  if (auto e = co_await pump(s, p, [&] { return p.slots[0].has_value(); }))
    co_return std::unexpected(std::move(*e));
  outstanding.finish();
  if (p.failure()) co_return std::unexpected(*p.failure());
  co_return std::move(*p.slots[0]);
}

asio::awaitable<std::vector<std::expected<Result, Error>>> send_together(
    Session& s, std::span<const Statement> statements) {
  std::vector<std::expected<Result, Error>> out;
  const bool own = !s.pipeline;
  // Every statement's result is `e`. A batch's own pipeline that failed part
  // way is in no state to go on with, so the connection is closed.
  auto all = [&](const Error& e) {
    if (own) s.close();
    out.clear();
    for (std::size_t i = 0; i < statements.size(); ++i) out.emplace_back(std::unexpected(e));
    return std::move(out);
  };
  if (statements.empty()) co_return out;
  // Outside a pipeline, one of its own for the batch; each statement then
  // ends with a sync, so that one's failure leaves the others alone.
  if (own) {
    if (PQenterPipelineMode(s.conn()) != 1)
      co_return all(
          Error(ErrorKind::usage, "could not enter pipeline mode: " + trimmed(PQerrorMessage(s.conn()))));
    s.pipeline.emplace(false, PipelineOptions{});
  }
  Pipeline& p = *s.pipeline;
  if (p.failure()) co_return all(*p.failure());
  p.slots.clear();
  p.slots.resize(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const Statement& st = statements[i];
    if (auto e = queue_one(s, p, st.sql, st.params, static_cast<std::int32_t>(i), false)) co_return all(*e);
    if (own) {
      if (auto e = queue_sync(s, p)) co_return all(*e);
    }
  }
  if (!own) {
    if (auto e = queue_flush_request(s, p)) co_return all(*e);
  }
  Outstanding outstanding(s);
  auto done = [&] {
    if (own) return p.pending().empty();
    for (const auto& slot : p.slots)
      if (!slot) return false;
    return true;
  };
  if (auto e = co_await pump(s, p, done)) co_return all(*e);
  outstanding.finish();
  if (!own && p.failure()) co_return all(*p.failure());
  out.reserve(statements.size());
  for (auto& slot : p.slots) out.push_back(std::move(*slot));
  p.slots.clear();
  if (own) {
    s.pipeline.reset();
    if (PQexitPipelineMode(s.conn()) != 1) {
      s.close();
      co_return all(Error(ErrorKind::usage, "could not leave pipeline mode"));
    }
  }
  co_return out;
}

}  // namespace brindle::pg::detail
