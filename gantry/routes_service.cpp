// GET / (the dashboard's overview), GET /healthz, GET /metrics.
#include "gantry/context.hpp"
#include "gantry/router.hpp"
#include "gantry/routes_pages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gantry::routes::service {

// Needs an asset for "/": find gives nullopt for a path without one, and the result is
// dereferenced directly.
asio::awaitable<Response> index(Context&, Call&) { co_return *pages::find("/"); }

asio::awaitable<Response> healthz(Context&, Call&) {
  Response r(http::status::ok, 11);
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.body() = "ok\n";
  r.prepare_payload();
  co_return r;
}

// Without a configured metrics_token the metrics are open to every caller; with one, the request
// must carry it as a bearer token.
asio::awaitable<Response> metrics(Context& c, Call& call) {
  if (c.metrics_token) {
    auto auth = call.request.find(http::field::authorization);
    auto token = auth == call.request.end() ? std::nullopt : bearer_token(auth->value());
    // Asked before the token is verified, so a limited peer costs no work on the crypto pool.
    if (c.login_limiter.limited(call.peer))
      co_return problem(http::status::too_many_requests, "too many failed attempts; wait a minute");
    // A named copy in the coroutine frame, so the lambda's reference stays valid while the pool
    // runs the check.
    std::string presented(token.value_or(""));
    auto ok = co_await on_crypto_pool(
        c, [&]() -> asio::awaitable<bool> { co_return c.metrics_token->verify(presented).has_value(); });
    if (!ok) {
      // A request that presented no token gets its 401 without counting as a failed attempt.
      if (token) c.login_limiter.failed(call.peer);
      Response r =
          problem(http::status::unauthorized, "the metrics need the bearer token configured for them");
      r.set(http::field::www_authenticate, "Bearer");
      co_return r;
    }
  }
  Response r(http::status::ok, 11);
  r.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
  r.body() = c.metrics.serialize();
  r.prepare_payload();
  co_return r;
}

}  // namespace gantry::routes::service
