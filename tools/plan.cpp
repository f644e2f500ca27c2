/*
 * Runs the library's plan for one user and turns its outcome into output and an exit code. A
 * signal or a failure ends in the local fail function; otherwise plan_report builds a report,
 * printed as JSON or text, and may fill in a prediction whose code becomes the exit code.
 */
#include "plan.hpp"

#include "signals.hpp"
#include "report/errors.hpp"
#include "report/json.hpp"
#include "report/plan_report.hpp"
#include "report/prediction.hpp"
#include "report/text.hpp"

#include <brindle/move.hpp>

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
  // The code and the empty message are placeholders: fail replaces both once a signal has been
  // caught.
  if (caught_signal() != 0) co_return fail(ExitCode::ok, "");

  Watch watch{req.username};
  Watched watched(watch);
  const move::Database source = req.source.endpoint();
  std::optional<move::Database> target;
  if (req.target) target = req.target->endpoint();
  const move::PlanOptions options{.keep_network = req.keep_network, .skip_history = req.skip_history};
  const move::PlanOutcome plan =
      co_await cancelled_by_signals(move::plan(source, target, req.username, options));
  if (plan.cancelled) co_return fail(ExitCode::ok, "");
  // failure_text takes two databases, so without a target the source fills the second place.
  const Database& target_db = req.target ? *req.target : req.source;
  if (plan.failure)
    co_return fail(exit_code_of(*plan.failure), failure_text(*plan.failure, req.source, target_db, nullptr));

  std::optional<Prediction> predicted;
  const PlanReport r = plan_report(plan, req.username, req.source.display,
                                   req.target ? std::string_view(req.target->display) : std::string_view(),
                                   req.allow_left_behind, predicted);
  if (req.json)
    out.json(to_json(r, out));
  else
    print_plan(out, r);
  // Without a prediction, a plan that could be read counts as success.
  co_return predicted ? predicted->code : ExitCode::ok;
}

}  // namespace brindle::cli
