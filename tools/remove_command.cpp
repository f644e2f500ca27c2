#include "remove_command.hpp"

#include "errors.hpp"
#include "json.hpp"
#include "session.hpp"
#include "text.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <array>

namespace brindle::cli {
namespace {

constexpr std::string_view user_sql = R"(SELECT 1 AS present FROM "User" WHERE username = $1)";

}  // namespace

asio::awaitable<ExitCode> run_remove(Output& out, const RemoveRequest& req) {
  const std::string user = quote_name(req.username);
  auto fail = [&](ExitCode code, const std::string& message) {
    if (req.json) out.json(to_json(RemoveFailure{req.username, code, message}, out));
    out.error(message);
    return code;
  };

  auto conn = co_await connect_session(req.database);
  if (!conn)
    co_return fail(ExitCode::database, "cannot connect to the database (" + req.database.display +
                                           "): " + error_text(conn.error()));
  pg::Client& db = *conn;
  if (auto b = co_await begin(db); !b) co_return fail(ExitCode::database, error_text(b.error()));

  const std::array<pg::Param, 1> params = {pg::param(req.username)};
  auto present = co_await db.query_opt(user_sql, params);
  if (!present) co_return fail(ExitCode::database, error_text(present.error()));
  if (present->empty()) {
    co_await rollback(db);
    co_return fail(ExitCode::user_not_found, "user " + user + " not found; nothing was removed");
  }
  auto rows = co_await migrate::read_digest(db, {req.username, std::nullopt, true});
  if (!rows) co_return fail(ExitCode::database, error_text(rows.error()));
  auto others = co_await migrate::find_left_behind(db, req.username);
  if (!others) co_return fail(ExitCode::database, error_text(others.error()));

  const RemoveReport report{req.username, req.database.display, *rows, *others, req.dry_run};
  auto show = [&] {
    if (req.json)
      out.json(to_json(report));
    else
      print_removal(out, report);
  };
  if (req.dry_run) {
    co_await rollback(db);
    show();
    co_return ExitCode::ok;
  }

  if (auto r = co_await migrate::remove_user(db, req.username); !r) {
    co_await rollback(db);
    co_return fail(exit_code_of(r.error()), error_text(r.error()) + "; nothing was removed");
  }
  if (auto c = co_await commit(db); !c)
    co_return fail(ExitCode::database,
                   "committing failed: " + error_text(c.error()) + "; nothing was removed");

  show();
  co_return ExitCode::ok;
}

}  // namespace brindle::cli
