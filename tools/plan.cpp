#include "plan.hpp"

#include "errors.hpp"
#include "history.hpp"
#include "json.hpp"
#include "session.hpp"
#include "text.hpp"
#include "transaction.hpp"

#include <brindle/pg.hpp>

namespace brindle::cli {

asio::awaitable<ExitCode> run_plan(Output& out, const PlanRequest& req) {
  auto fail = [&](ExitCode code, const std::string& message) {
    if (req.json) out.json(to_json(PlanFailure{code, message}, out));
    out.error(message);
    return code;
  };

  auto source = co_await connect_session(req.source);
  if (!source)
    co_return fail(ExitCode::database, "cannot connect to the source (" + req.source.display +
                                           "): " + error_text(source.error()));
  if (auto b = co_await begin_read_only(*source); !b)
    co_return fail(ExitCode::database, "source: " + error_text(b.error()));

  std::optional<std::string_view> keep;
  if (req.keep_network) keep = *req.keep_network;
  auto inv = co_await migrate::read_inventory(*source, req.username, keep);
  if (!inv) {
    co_await rollback(*source);
    co_return fail(exit_code_of(inv.error()), error_text("source", inv.error()));
  }
  // What a move would carry beyond the library's tables, should the target
  // have the same tables.
  auto history = co_await plan_history(*source, *source, req.skip_history);
  std::optional<std::string> history_failure;
  if (!history)
    history_failure = "source: " + error_text(history.error().error);
  else if (auto e = co_await add_history(*source, *history, *inv); !e)
    history_failure = "source: " + error_text(e.error());
  co_await rollback(*source);
  if (history_failure) co_return fail(ExitCode::database, *history_failure);

  const PlanReport report{req.username, req.source.display, *inv};
  if (req.json)
    out.json(to_json(report));
  else
    print_plan(out, report);
  co_return ExitCode::ok;
}

}  // namespace brindle::cli
