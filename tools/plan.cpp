#include "plan.hpp"

#include "errors.hpp"
#include "history.hpp"
#include "json.hpp"
#include "same_database.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "target_check.hpp"
#include "text.hpp"
#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <variant>

namespace brindle::cli {

asio::awaitable<ExitCode> run_plan(Output& out, const PlanRequest& req) {
  // After a signal, whatever failed failed because of it: the signal is told.
  auto fail = [&](ExitCode code, std::string message) {
    if (const int signal = caught_signal(); signal != 0) {
      code = static_cast<ExitCode>(signal_exit_code(signal));
      message = interrupted_text(signal);
    }
    if (req.json) out.json(to_json(PlanFailure{code, message}, out));
    out.error(message);
    return code;
  };
  auto report = [&](const PlanReport& r) {
    if (req.json)
      out.json(to_json(r, out));
    else
      print_plan(out, r);
  };

  auto connected = co_await unless_interrupted(connect_session(req.source));
  if (!connected) co_return fail(ExitCode::ok, "");
  auto& source = *connected;
  if (!source)
    co_return fail(ExitCode::database, "cannot connect to the source (" + req.source.display +
                                           "): " + error_text(source.error()));
  // A signal closes the session, which ends its read-only transaction.
  Watch watch{req.username, {&*source, nullptr}};
  Watched watched(watch);
  if (auto b = co_await begin_read_only(*source); !b)
    co_return fail(ExitCode::database, "source: " + error_text(b.error()));

  // The target, when given, read in a snapshot of its own; otherwise the
  // carried tables are planned as if the target had the source's.
  std::optional<pg::Connection> target;
  if (req.target) {
    auto made = co_await unless_interrupted(connect_session(*req.target));
    if (!made || !*made) {
      co_await rollback(*source);
      if (!made) co_return fail(ExitCode::ok, "");
      co_return fail(ExitCode::database, "cannot connect to the target (" + req.target->display +
                                             "): " + error_text(made->error()));
    }
    target = std::move(**made);
    watch.connections[1] = &*target;
    if (auto b = co_await begin_read_only(*target); !b) {
      co_await rollback(*source);
      co_return fail(ExitCode::database, "target: " + error_text(b.error()));
    }
    auto same = co_await same_database(*source, *target, true);
    if (!same || *same) {
      co_await rollback(*target);
      co_await rollback(*source);
      if (!same)
        co_return fail(ExitCode::database,
                       std::string(same.error().side) + ": " + error_text(same.error().error));
      co_return fail(ExitCode::usage, same_database_text);
    }
  }
  auto finish = [&]() -> asio::awaitable<void> {
    if (target) co_await rollback(*target);
    co_await rollback(*source);
  };

  std::optional<std::string_view> keep;
  if (req.keep_network) keep = *req.keep_network;
  auto inv = co_await migrate::read_inventory(*source, req.username, keep);
  if (!inv) {
    if (target && std::holds_alternative<migrate::UserNotFound>(inv.error())) {
      // A move would look for the user in the target: an earlier one may have moved it.
      auto checked = co_await check_target_without_user(*source, *target, req.username);
      co_await finish();
      if (!checked)
        co_return fail(ExitCode::database,
                       std::string(checked.error().side) + ": " + error_text(checked.error().error));
      if (checked->code == ExitCode::ok && caught_signal() == 0) {
        PlanReport r{req.username, req.source.display, nullptr, &*checked, req.target->display};
        r.reverse = req.keep_network.has_value();
        report(r);
        co_return ExitCode::ok;
      }
    } else {
      co_await finish();
    }
    co_return fail(exit_code_of(inv.error()), error_text("source", inv.error()));
  }

  // What a move would carry beyond the library's tables: what both
  // databases have.
  pg::Client& carried_to = target ? static_cast<pg::Client&>(*target) : *source;
  auto history = co_await plan_history(*source, carried_to, req.skip_history);
  if (!history) {
    co_await finish();
    co_return fail(ExitCode::database,
                   std::string(history.error().side) + ": " + error_text(history.error().error));
  }
  if (auto e = co_await add_history(*source, *history, *inv); !e) {
    co_await finish();
    co_return fail(ExitCode::database, "source: " + error_text(e.error()));
  }

  std::optional<TargetCheck> check;
  if (target) {
    auto checked =
        co_await check_target(*source, *target, *inv, *history, {.allow_left_behind = req.allow_left_behind});
    if (!checked) {
      co_await finish();
      co_return fail(ExitCode::database,
                     std::string(checked.error().side) + ": " + error_text(checked.error().error));
    }
    check = std::move(*checked);
  }
  co_await finish();
  if (caught_signal() != 0) co_return fail(ExitCode::ok, "");

  PlanReport r{req.username, req.source.display, &*inv};
  r.reverse = inv->reverse();
  if (check) {
    r.target = &*check;
    r.target_display = req.target->display;
  }
  report(r);
  co_return check ? check->code : ExitCode::ok;
}

}  // namespace brindle::cli
