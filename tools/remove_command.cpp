/*
 * Removes one user from a database, or rehearses it, and reports the outcome. The library does the
 * work under signal cancellation, while a progress handler records in the shared Watch when the
 * COMMIT begins. That flag decides how a failure after a signal is told: as an interruption before
 * the COMMIT, as the actual outcome after it. Failures pass through the local fail function,
 * successes through a RemoveReport.
 */
#include "remove_command.hpp"

#include "signals.hpp"
#include "report/errors.hpp"
#include "report/json.hpp"
#include "report/text.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>

#include <chrono>

namespace brindle::cli {

asio::awaitable<ExitCode> run_remove(Output& out, const RemoveRequest& req) {
  const auto began = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  };
  const std::string user = quote_name(req.username);
  Watch watch{req.username};
  // Before the COMMIT, whatever failed after a signal failed because of it:
  // the signal is told. From the COMMIT on, the outcome is told as found,
  // and the exit code is the signal's.
  auto fail = [&](ExitCode code, std::string message) {
    // Code and message are settled before either output is written, so the JSON document and the
    // line on stderr agree.
    if (const int signal = caught_signal(); signal != 0) {
      code = static_cast<ExitCode>(signal_exit_code(signal));
      if (!watch.committing) message = interrupted_text(signal);
    }
    if (req.json) out.json(to_json(RemoveFailure{req.username, code, message, elapsed()}, out));
    out.error(message);
    return code;
  };
  if (caught_signal() != 0) co_return fail(ExitCode::ok, "");

  Watched watched(watch);
  // Runs while the removal is in progress, so the flag is already set when a failing COMMIT
  // reaches fail.
  move::ProgressHandler on_progress = [&watch](const move::ProgressEvent& e) {
    if (e.kind == move::ProgressEvent::Kind::committing) watch.committing = true;
  };
  const move::RemoveOutcome r = co_await cancelled_by_signals(
      move::remove_user(req.database.endpoint(), req.username, req.dry_run, on_progress));
  if (r.cancelled) co_return fail(ExitCode::ok, "");

  if (r.removed) {
    RemoveReport report{req.username, req.database.display, *r.rows, r.others, req.dry_run};
    report.elapsed = elapsed();
    // The user is gone although a signal came, so the full report is still printed; only the exit
    // code tells of the signal.
    if (const int signal = caught_signal(); signal != 0) {
      report.code = static_cast<ExitCode>(signal_exit_code(signal));
      out.error(signal_name(signal) + " while committing: the removal was let finish");
    }
    if (req.json)
      out.json(to_json(report));
    else
      print_removal(out, report);
    co_return report.code;
  }

  // An outcome neither cancelled nor removed is taken to carry a failure; the dereference relies
  // on it.
  const move::Failure& f = *r.failure;
  const std::string e = f.error ? error_text(*f.error) : std::string();
  // A missing user has an exit code of its own, so a script can tell it from a database error.
  if (f.kind == move::FailureKind::user_not_found && !f.library)
    co_return fail(ExitCode::user_not_found, "user " + user + " not found; nothing was removed");
  if (f.library) co_return fail(exit_code_of(*f.library), error_text(*f.library) + "; nothing was removed");
  switch (f.step) {
    case move::Step::connecting:
      co_return fail(ExitCode::database, "cannot connect to the database (" + req.database.display + "): " +
                                             (f.error ? connect_error_text(*f.error, req.database) : e));
    // Only a failed COMMIT goes on past the switch, since it alone can leave open whether the user
    // was removed. Each other step ends here with a plain database error.
    case move::Step::committing_source: break;
    default: co_return fail(ExitCode::database, e);
  }
  const std::string failed = "committing failed: " + e;
  std::string unknown = "the database could not be reached to find out whether the user was removed";
  // The first two cases are settled: nothing was removed, and no rerun is advised. The others fall
  // through to the final message.
  switch (f.afterwards) {
    case move::Afterwards::not_asked: co_return fail(ExitCode::database, failed + "; nothing was removed");
    case move::Afterwards::still_there:
      co_return fail(ExitCode::database,
                     failed + "; checked afterwards: the user is still there; nothing was removed");
    case move::Afterwards::still_committing:
      // Only the explanation changes; the advice to run the command again still follows.
      unknown =
          "whether the user was removed is not known yet: " + still_committing_text(req.database.limits);
      break;
    default: break;
  }
  // Running it again settles the question either way: a removal that did commit shows up as a user
  // not found.
  co_return fail(ExitCode::database, failed + "; " + unknown +
                                         ": run the same command again (it finds the user gone, exit 3, "
                                         "or removes it)");
}

}  // namespace brindle::cli
