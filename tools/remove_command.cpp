#include "remove_command.hpp"

#include "converge.hpp"
#include "errors.hpp"
#include "json.hpp"
#include "session.hpp"
#include "signals.hpp"
#include "text.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

namespace brindle::cli {

asio::awaitable<ExitCode> run_remove(Output& out, const RemoveRequest& req) {
  const std::string user = quote_name(req.username);
  Watch watch{req.username};
  // Before the COMMIT, whatever failed after a signal failed because of it:
  // the signal is told. From the COMMIT on, the outcome is told as found,
  // and the exit code is the signal's.
  auto fail = [&](ExitCode code, std::string message) {
    if (const int signal = caught_signal(); signal != 0) {
      code = static_cast<ExitCode>(signal_exit_code(signal));
      if (!watch.committing) message = interrupted_text(signal);
    }
    if (req.json) out.json(to_json(RemoveFailure{req.username, code, message}, out));
    out.error(message);
    return code;
  };

  auto connected = co_await unless_interrupted(connect_session(req.database));
  if (!connected) co_return fail(ExitCode::ok, "");
  auto& conn = *connected;
  if (!conn)
    co_return fail(ExitCode::database, "cannot connect to the database (" + req.database.display +
                                           "): " + error_text(conn.error()));
  // A signal before the COMMIT closes the session: the server rolls back.
  watch.connections = {&*conn, nullptr};
  Watched watched(watch);
  pg::Client& db = *conn;
  if (auto b = co_await begin(db); !b) co_return fail(ExitCode::database, error_text(b.error()));

  auto present = co_await user_present(db, req.username);
  if (!present) co_return fail(ExitCode::database, error_text(present.error()));
  if (!*present) {
    co_await rollback(db);
    co_return fail(ExitCode::user_not_found, "user " + user + " not found; nothing was removed");
  }
  auto rows = co_await migrate::read_digest(db, {req.username, std::nullopt, true});
  if (!rows) co_return fail(ExitCode::database, error_text(rows.error()));
  auto others = co_await migrate::find_left_behind(db, req.username);
  if (!others) co_return fail(ExitCode::database, error_text(others.error()));

  RemoveReport report{req.username, req.database.display, *rows, *others, req.dry_run};
  auto show = [&] {
    if (const int signal = caught_signal(); signal != 0) {
      report.code = static_cast<ExitCode>(signal_exit_code(signal));
      out.error(signal_name(signal) + " while committing: the removal was let finish");
    }
    if (req.json)
      out.json(to_json(report));
    else
      print_removal(out, report);
    return report.code;
  };
  if (req.dry_run) {
    co_await rollback(db);
    if (caught_signal() != 0) co_return fail(ExitCode::ok, "");
    co_return show();
  }

  if (auto r = co_await migrate::remove_user(db, req.username); !r) {
    co_await rollback(db);
    co_return fail(exit_code_of(r.error()), error_text(r.error()) + "; nothing was removed");
  }
  if (caught_signal() != 0) {
    co_await rollback(db);
    co_return fail(ExitCode::ok, "");
  }
  watch.committing = true;
  const int backend = conn->backend_pid();
  auto c = co_await commit(db);
  if (c) co_return show();
  const std::string failed = "committing failed: " + error_text(c.error());
  if (!answer_lost(c.error())) co_return fail(ExitCode::database, failed + "; nothing was removed");
  // The COMMIT may have taken effect: ask on a new session, once the old
  // one has ended, before saying anything.
  std::string unknown = "the database could not be reached to find out whether the user was removed";
  switch (co_await holds_user(req.database, req.username, backend)) {
    case Found::no: co_return show();
    case Found::yes:
      co_return fail(ExitCode::database,
                     failed + "; checked afterwards: the user is still there; nothing was removed");
    case Found::unreachable: break;
    case Found::committing:
      unknown = "whether the user was removed is not known yet: its session was still running after " +
                seconds_text(req.database.limits.lock_timeout) + " (see --lock-timeout)";
      break;
  }
  co_return fail(ExitCode::database, failed + "; " + unknown +
                                         ": run the same command again (it finds the user gone, exit 3, "
                                         "or removes it)");
}

}  // namespace brindle::cli
