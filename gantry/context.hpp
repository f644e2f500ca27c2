// What the routes share: the configuration, the board of checks, the
// metrics, sessions and tokens, the audit log, and where slow work runs.
#pragma once

#include "gantry/audit_log.hpp"
#include "gantry/auth.hpp"
#include "gantry/board.hpp"
#include "gantry/business_metrics.hpp"
#include "gantry/config.hpp"
#include "gantry/event_loops.hpp"
#include "gantry/http.hpp"
#include "gantry/migrations.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url/params_view.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gantry {

struct Context {
  explicit Context(Config c);

  Config config;
  // argon2id takes tens of milliseconds and 64 MiB: off the event loop.
  asio::thread_pool crypto{2};
  business_metrics::Metrics metrics;
  Board board;
  Sessions sessions;
  LoginLimiter login_limiter;
  Tokens tokens;
  std::optional<Tokens> metrics_token;
  std::unique_ptr<AuditLog> audit;
  Migrations migrations;
  // The event loops, where migrations get strands of their own (set by serve).
  EventLoops* loops = nullptr;
  // Verified when the name is unknown, so that both refusals take as long.
  std::string unknown_operator_hash;
  std::chrono::milliseconds request_timeout{30'000};

  // Writes an audit line when there is a log; a failure is logged.
  void audit_event(nlohmann::json event);
};

// One request as a route sees it.
struct Call {
  Request& request;
  const std::string& peer;
  std::vector<std::string> params;  // the path's {placeholders}, percent-decoded once
  boost::urls::params_view query;   // decoded
  std::optional<Principal> who;     // set on authenticated routes
};

namespace routes {
namespace auth {
asio::awaitable<Response> login(Context& c, Call& call);
asio::awaitable<Response> logout(Context& c, Call& call);
}  // namespace auth
namespace dashboard {
asio::awaitable<Answer> get_bouncer_stats(Context& c, Call& call);
}  // namespace dashboard
namespace bouncer {
asio::awaitable<Response> get_bouncer_details(Context& c, Call& call);
asio::awaitable<Response> get_user(Context& c, Call& call);
asio::awaitable<Response> plan(Context& c, Call& call);
}  // namespace bouncer
namespace migrate {
asio::awaitable<Response> do_migration(Context& c, Call& call);
asio::awaitable<Response> list(Context& c, Call& call);
asio::awaitable<Response> get(Context& c, Call& call);
asio::awaitable<Response> cancel(Context& c, Call& call);
asio::awaitable<Answer> events(Context& c, Call& call);
// The audit log's and standard error's lines of a migration that has ended.
void record_end(Context& c, const Migration& m);
}  // namespace migrate
namespace service {
asio::awaitable<Response> index(Context& c, Call& call);
asio::awaitable<Response> healthz(Context& c, Call& call);
asio::awaitable<Response> metrics(Context& c, Call& call);
}  // namespace service
}  // namespace routes

}  // namespace gantry
