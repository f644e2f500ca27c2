// The moves: GET .../users/{username}/plan (the program's plan document),
// POST /api/migrations (routes::migrate::do_migration), GET
// /api/migrations[/{id}], GET /api/migrations/{id}/events (Server-Sent
// Events) and DELETE /api/migrations/{id} (cancel).
#include "gantry/context.hpp"
#include "gantry/json.hpp"
#include "gantry/log.hpp"
#include "gantry/migrations.hpp"

#include "report/conninfo.hpp"
#include "report/errors.hpp"
#include "report/json.hpp"
#include "report/move_report.hpp"
#include "report/output.hpp"
#include "report/plan_report.hpp"
#include "report/prediction.hpp"
#include "report/reports.hpp"

#include <brindle/move.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>

namespace gantry::routes {
namespace {

namespace cli = brindle::cli;
namespace mv = brindle::move;

cli::Database database_of(const Bouncer& b, const char* role) {
  cli::Database db = cli::make_database(role, b.database);
  db.trust_option.clear();  // gantry has no setting that trusts a database's objects
  return db;
}

// Scrubs what the two connection strings hold of secrets, as the program does.
cli::Output output_for(const cli::Database& a, const cli::Database& b) {
  // Both databases' secrets go into one Output, so a text that mentions either side is scrubbed in
  // a single call.
  cli::Output out(stdout, stderr);
  out.add_secrets(cli::secrets_of(a.conninfo));
  out.add_secrets(cli::secrets_of(b.conninfo));
  return out;
}

// An absent key and an empty value differ: no "to" at all answers 400 in plan, while "?to=" passes
// that check and is looked up as a name.
std::optional<std::string> query_value(const Call& call, std::string_view key) {
  auto it = call.query.find(key);
  if (it == call.query.end()) return std::nullopt;
  return std::string((*it).value);
}

std::string when_refused(Migrations::Refusal r, const Migrations& registry) {
  switch (r) {
    case Migrations::Refusal::same_user:
      return "a migration of this user on one of these bouncers is running or queued";
    case Migrations::Refusal::full:
      return std::to_string(registry.jobs()) + " migrations are running and " +
             std::to_string(registry.queue()) + " are queued, as many as [migrations] jobs and queue allow";
    case Migrations::Refusal::stopping: return "gantry is stopping";
  }
  // Reached only by a value outside the cases above, each of which returns.
  return "refused";
}

// The fields that the queued, started and final audit lines share; record_end adds the state to
// the last.
nlohmann::json audit_line(const char* event, const Migration& m) {
  const MigrationRequest& r = m.request();
  return {{"event", event}, {"id", m.id()},   {"operator", r.operator_name},
          {"user", r.user}, {"from", r.from}, {"to", r.to}};
}

// Runs the move and records its outcome; on the migration's strand.
asio::awaitable<void> run_migration(Context& c, std::shared_ptr<Migration> m) {
  // A reference into the migration, valid throughout because this coroutine's own shared_ptr keeps
  // it alive.
  const MigrationRequest& r = m->request();
  // do_migration looked up both names before it admitted the request, which is why the pointers
  // are dereferenced here without a test.
  const cli::Database source = database_of(*c.config.find_bouncer(r.from), "source");
  const cli::Database target = database_of(*c.config.find_bouncer(r.to), "target");
  mv::MoveOptions options;
  options.keep_network = r.keep_network;
  // The request says what to skip, the option what to carry, hence the negation.
  options.history = !r.skip_history;
  options.allow_left_behind = r.allow_left_behind;
  const auto started = std::chrono::steady_clock::now();
  mv::ProgressHandler progress = [&m, &c](const mv::ProgressEvent& e) {
    switch (e.kind) {
      case mv::ProgressEvent::Kind::planned: {
        // Sums the rows of whole tables, the figure progress is measured against. Entries with a
        // dot in the name are left out: a with 10 rows, b with 5 and b.x with 5 give 15, not 20.
        std::int64_t total = 0;
        if (e.moves != nullptr)
          for (const auto& t : e.moves->tables)
            if (t.table.find('.') == std::string_view::npos)
              total += t.rows;  // not a carried column's digest
        m->planned(total);
        break;
      }
      case mv::ProgressEvent::Kind::rows:
        m->add_rows(e.rows);
        // Counted as the rows are reported, so the counter also holds rows of moves that later
        // fail or roll back.
        c.metrics.migration_rows().Increment(static_cast<double>(e.rows));
        break;
      case mv::ProgressEvent::Kind::committing: m->committing(); break;
      case mv::ProgressEvent::Kind::phase: break;  // the migration's state says enough here
    }
  };
  // Named, not temporaries in the call: GCC 12 may destroy a coroutine argument's temporary twice.
  const mv::Database source_endpoint = source.endpoint();
  const mv::Database target_endpoint = target.endpoint();
  mv::MoveOutcome outcome =
      co_await mv::move_user(source_endpoint, target_endpoint, r.user, options, progress);
  std::vector<std::optional<cli::MoveResult>> results;
  // Cancelled through the API, it reads as an interruption by the operator
  // (SIGINT's code), said as what it was; stopped with gantry, by its signal.
  const int by = m->cancelled_by();  // -1: not cancelled; 0: through the API; else gantry's signal
  // Turns `by` into the signal the report is told of: 15 stays 15, 0 becomes SIGINT, and -1
  // becomes 0, no signal.
  results.push_back(cli::report_of(std::move(outcome), source, target, by > 0 ? by : by == 0 ? SIGINT : 0));
  results.front()->elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The state is tested as well because a cancel can come too late: a move that finished
  // regardless keeps its own outcome and text. This has to precede the report, which is built from
  // `results`.
  if (by == 0 && results.front()->state == mv::MoveState::interrupted)
    results.front()->error = "cancelled through the API before the commits";
  const cli::MoveResult& result = *results.front();
  const cli::Output out = output_for(source, target);
  const cli::BatchReport report{r.keep_network ? "reverse-migrate" : "migrate", source,     target, results,
                                result.code == cli::ExitCode::ok ? 0u : 1u,     result.code};
  nlohmann::json doc = cli::to_json(report, out);
  // Read from the document, so that the registry, the metrics and the document use the same word
  // for the outcome. It must be copied out before the document is moved into finish.
  const std::string state = doc["results"][0]["state"].get<std::string>();
  // Scrubbed here because this text is stored in the migration, and from there reaches the log
  // through record_end.
  const std::string error = result.error.empty() ? "" : out.scrub(result.error);
  // finish comes before record_end, which reads the state and error back from the migration's
  // view.
  m->finish(state, error, std::move(doc));
  c.metrics.migration_finished(state, std::chrono::steady_clock::now() - started);
  migrate::record_end(c, *m);
}

// Starts `m` on its strand; when it ends, the first queued one takes its place.
void launch(Context& c, std::shared_ptr<Migration> m) {
  c.metrics.migration_started();
  c.audit_event(audit_line("migration_started", *m));
  // The coroutine runs on the migration's own strand and listens on its cancellation slot, which
  // is how a cancel reaches a move in progress. The completion handler holds a shared_ptr, so the
  // migration outlives the coroutine and can still be released.
  asio::co_spawn(m->strand(), run_migration(c, m),
                 asio::bind_cancellation_slot(m->cancellation().slot(), [m, &c](std::exception_ptr e) {
                   // An exception that escaped run_migration may have skipped finish. Without an
                   // end recorded here, the migration would go on looking unfinished, and an
                   // events stream waiting for finished_at would not close.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       m->finish("failed", std::string("internal error: ") + ex.what(), nullptr);
                       c.metrics.migration_finished("failed", {});
                     }
                   }
                   // Done after a failure as well, or the place would stay taken and the queue
                   // would wait. The call to launch does not nest deeply: co_spawn only starts the
                   // next move, whose own handler makes the next call.
                   if (auto next = c.migrations.release(*m)) launch(c, std::move(next));
                 }));
}

}  // namespace

namespace bouncer {

asio::awaitable<Response> plan(Context& c, Call& call) {
  const Bouncer* from = c.config.find_bouncer(call.params[0]);
  if (from == nullptr)
    co_return problem(http::status::not_found, "no bouncer is named \"" + call.params[0] + "\"");
  const auto to_name = query_value(call, "to");
  if (!to_name) co_return problem(http::status::bad_request, "name the target bouncer: ?to=NAME");
  const Bouncer* to = c.config.find_bouncer(*to_name);
  if (to == nullptr) co_return problem(http::status::not_found, "no bouncer is named \"" + *to_name + "\"");
  // Both pointers come from find_bouncer, so equal addresses mean the same configured bouncer.
  if (to == from)
    co_return problem(http::status::unprocessable_entity, "the source and the target are one bouncer");
  const auto skip = query_value(call, "skip_history");
  // Only the two words are accepted, so "1" or "yes" is refused rather than read as false. An
  // absent parameter counts as false, since an empty optional compares unequal to "true" below.
  if (skip && *skip != "true" && *skip != "false")
    co_return problem(http::status::bad_request, "skip_history must be true or false");
  const auto allow = query_value(call, "allow_left_behind");
  if (allow && *allow != "true" && *allow != "false")
    co_return problem(http::status::bad_request, "allow_left_behind must be true or false");

  const cli::Database source = database_of(*from, "source");
  const cli::Database target = database_of(*to, "target");
  const mv::PlanOptions options{.keep_network = query_value(call, "keep_network"),
                                .skip_history = skip == "true"};
  // Endpoints are named locals for the same reason as in run_migration. The target is wrapped in
  // an optional for mv::plan and is set in this call.
  const std::optional<mv::Database> target_endpoint = target.endpoint();
  const mv::Database source_endpoint = source.endpoint();
  const mv::PlanOutcome plan = co_await mv::plan(source_endpoint, target_endpoint, call.params[1], options);
  const cli::Output out = output_for(source, target);
  if (plan.failure) {
    const cli::ExitCode code = cli::exit_code_of(*plan.failure);
    // The failure text may quote connection details, so it is scrubbed before it goes into the
    // answer.
    const std::string text = out.scrub(cli::failure_text(*plan.failure, source, target, nullptr));
    // A user or network that does not exist is a 404; other failures of the plan are reported as
    // the database's side failing, a 502.
    const auto status = code == cli::ExitCode::user_not_found || code == cli::ExitCode::network_not_found
                            ? http::status::not_found
                            : http::status::bad_gateway;
    Response r = problem(status, text);
    co_return r;
  }
  std::optional<cli::Prediction> predicted;
  const cli::PlanReport report =
      cli::plan_report(plan, call.params[1], source.display, target.display, allow == "true", predicted);
  co_return json_response(http::status::ok, cli::to_json(report, out));
}

}  // namespace bouncer

namespace migrate {

void record_end(Context& c, const Migration& m) {
  // One view for both lines, so that the state and the error belong to the same moment. The audit
  // line gets the state alone; the error text goes to the log.
  const MigrationView v = m.view();
  const MigrationRequest& r = v.request;
  nlohmann::json line = audit_line("migration", m);
  line["state"] = v.state;
  c.audit_event(std::move(line));
  log_line("migration " + m.id() + " of user " + cli::quote_name(r.user) + " from " + r.from + " to " + r.to +
           ": " + v.state + (v.error.empty() ? "" : ": " + v.error));
}

asio::awaitable<Response> do_migration(Context& c, Call& call) {
  // With exceptions turned off, a body that is not JSON gives a discarded value, tested below.
  const auto body = nlohmann::json::parse(call.request.body(), nullptr, false);
  auto bad = [](std::string_view why) { return problem(http::status::bad_request, why); };
  if (body.is_discarded() || !body.is_object()) co_return bad("the body must be a JSON object");
  // Goes through the fields that were sent, so a misspelt one is refused: "skip_histroy" would
  // otherwise be ignored and the history moved after all. Types are checked here and presence
  // afterwards; together they ensure that the conversions below do not throw on a wrong type.
  for (const auto& [key, value] : body.items()) {
    const bool text = key == "user" || key == "from" || key == "to" || key == "keep_network";
    const bool flag = key == "skip_history" || key == "allow_left_behind";
    if (!text && !flag) co_return bad("unknown field \"" + key + "\"");
    if (text && !value.is_string()) co_return bad("\"" + key + "\" must be a string");
    if (flag && !value.is_boolean()) co_return bad("\"" + key + "\" must be true or false");
  }
  for (const char* required : {"user", "from", "to"})
    if (!body.contains(required)) co_return bad(std::string("\"") + required + "\" is missing");
  MigrationRequest r;
  r.user = body["user"].get<std::string>();
  r.from = body["from"].get<std::string>();
  r.to = body["to"].get<std::string>();
  if (body.contains("keep_network")) r.keep_network = body["keep_network"].get<std::string>();
  r.skip_history = body.value("skip_history", false);
  r.allow_left_behind = body.value("allow_left_behind", false);
  // The table in router.cpp marks this route authenticated, so `who` is set by the time the
  // handler runs.
  r.operator_name = call.who->name;
  if (r.user.empty()) co_return bad("\"user\" is empty");
  // Checked before admission, since run_migration relies on both names being known.
  for (const std::string* name : {&r.from, &r.to})
    if (c.config.find_bouncer(*name) == nullptr)
      co_return problem(http::status::not_found, "no bouncer is named \"" + *name + "\"");
  if (r.from == r.to)
    co_return problem(http::status::unprocessable_entity, "\"from\" and \"to\" are one bouncer");

  // Each migration gets a strand of its own on one of the loops, apart from the executor this
  // request runs on.
  auto admitted = c.migrations.admit(r, asio::make_strand(c.loops->next()));
  if (!admitted) {
    const Migrations::Refusal why = admitted.error();
    // A clash over the same user is a 409. A full or stopping registry is a 503, and only the full
    // one carries Retry-After, as a place there can come free.
    Response refused = problem(
        why == Migrations::Refusal::same_user ? http::status::conflict : http::status::service_unavailable,
        when_refused(why, c.migrations));
    if (why == Migrations::Refusal::full) refused.set(http::field::retry_after, "30");
    co_return refused;
  }
  std::shared_ptr<Migration> m = admitted->migration;
  // One that has to wait stays in the registry until another's release hands it to launch. Its
  // audit trail then has both a queued and a started line.
  if (admitted->start_now)
    launch(c, m);
  else
    c.audit_event(audit_line("migration_queued", *m));
  // 202 rather than 201, because the move has at most been started; the client follows it at the
  // url.
  Response res =
      json_response(http::status::accepted, {{"id", m->id()}, {"url", "/api/migrations/" + m->id()}});
  res.set(http::field::location, "/api/migrations/" + m->id());
  co_return res;
}

asio::awaitable<Response> list(Context& c, Call&) {
  nlohmann::json all = nlohmann::json::array();
  for (const auto& m : c.migrations.all()) all.push_back(to_json(m));
  co_return json_response(http::status::ok, {{"migrations", std::move(all)}});
}

asio::awaitable<Response> get(Context& c, Call& call) {
  auto m = c.migrations.find(call.params[0]);
  if (!m) co_return problem(http::status::not_found, "no such migration");
  co_return json_response(http::status::ok, to_json(m->view()));
}

asio::awaitable<Response> cancel(Context& c, Call& call) {
  auto m = c.migrations.find(call.params[0]);
  if (!m) co_return problem(http::status::not_found, "no such migration");
  // The queue is tried first. A queued migration ends right here: run_migration does not run for
  // it, so its metrics and closing record are made in this branch. A running one is only asked to
  // stop, and writes its own record when it ends. For one already finished neither branch applies,
  // and the answer shows its stored outcome.
  if (c.migrations.drop_queued(*m, "cancelled through the API while queued, before it started")) {
    c.metrics.migration_ended_queued("interrupted");
    record_end(c, *m);
  } else if (m->running()) {
    m->cancel();
  }
  // The answer waits for the outcome (rolled back before the commits,
  // finished during them), within the request timeout; past it, the
  // migration as it is then.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + c.request_timeout;
  // Looks every 20 ms whether the move has ended. After a drop from the queue or for a finished
  // move the loop is not entered, and the answer goes out at once.
  while (m->running() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    // redirect_error puts a timer error into `ec` instead of throwing; the loop's condition
    // decides what happens next.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return json_response(http::status::accepted, to_json(m->view()));
}

asio::awaitable<Answer> events(Context& c, Call& call) {
  auto m = c.migrations.find(call.params[0]);
  if (!m) co_return problem(http::status::not_found, "no such migration");
  Response head(http::status::ok, 11);
  head.set(http::field::content_type, "text/event-stream");
  Answer answer(std::move(head));
  // The stream runs after this handler has returned, so it captures the shared_ptr by value to
  // keep the migration alive. The capture lives in the function object, not in the coroutine's
  // frame, so `answer.stream` must itself last until the stream ends.
  answer.stream = [m](BodyWriter& write) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Empty at first, so it differs from any version, 0 included, and a client gets the current
    // progress at once.
    std::optional<std::uint64_t> seen;
    for (;;) {
      const MigrationView v = m->view();
      // Tested before the version, so a migration that is already over sends just the done event,
      // with its full view, and the stream closes.
      if (v.finished_at) {
        // Each piece bound to a local: GCC 12 ends temporaries in a co_await's operand too soon.
        const std::string done = "event: done\ndata: " + dump(to_json(v)) + "\n\n";
        co_await write(done);
        co_return;
      }
      // Changes between two looks are merged: versions 4, 5 and 6 within one 200 ms pause give a
      // single event with the figures of 6.
      if (v.version != seen) {
        seen = v.version;
        const nlohmann::json p = {
            {"state", v.state}, {"rows", v.rows}, {"total", v.total}, {"committing", v.committing}};
        // A blank line ends an event, so the JSON must stay on its one data line; a raw line break
        // inside it would cut the data short.
        const std::string progress = "event: progress\ndata: " + dump(p) + "\n\n";
        const bool written = co_await write(progress);
        // A failed write ends the stream; the migration itself goes on, as nothing here cancels
        // it.
        if (!written) co_return;
      }
      timer.expires_after(std::chrono::milliseconds(200));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  };
  co_return answer;
}

}  // namespace migrate
}  // namespace gantry::routes
