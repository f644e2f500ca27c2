/*
 * Finds the handler for a request in one table of patterns and methods, runs it and records the
 * answer's status and time. route parses the target and walks the table; for an entry marked
 * authenticated it awaits authenticate, which yields either the principal for the call or the
 * refusal to send. A path that fits no pattern is looked up among the dashboard's pages before it
 * becomes a 404. A standard exception thrown while authenticating or handling is logged and turned
 * into a 500.
 */
#include "gantry/router.hpp"

#include "gantry/log.hpp"
#include "gantry/passwords.hpp"
#include "gantry/routes_pages.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <chrono>
#include <exception>

namespace gantry {
namespace {

using RouteFn = asio::awaitable<Response> (*)(Context&, Call&);
using AnswerFn = asio::awaitable<Answer> (*)(Context&, Call&);

struct Route {
  std::string_view pattern;  // segments; "{x}" takes any one segment
  http::verb method;
  bool authenticated;
  RouteFn fn;
  AnswerFn answer = nullptr;  // instead of fn: an answer prepared before, or one that streams its body
};

// A path stands here once per method, and the first entry that fits both is used. Each entry sets
// one of fn and answer; route prefers answer when it is not null.
const std::array routes_table = {
    Route{"/", http::verb::get, false, routes::service::index},
    Route{"/healthz", http::verb::get, false, routes::service::healthz},
    Route{"/metrics", http::verb::get, false, routes::service::metrics},
    Route{"/api/login", http::verb::post, false, routes::auth::login},
    Route{"/api/logout", http::verb::post, true, routes::auth::logout},
    Route{"/api/bouncers", http::verb::get, true, nullptr, routes::dashboard::get_bouncer_stats},
    Route{"/api/bouncers/{name}", http::verb::get, true, routes::bouncer::get_bouncer_details},
    Route{"/api/bouncers/{name}/users/{username}", http::verb::get, true, routes::bouncer::get_user},
    Route{"/api/bouncers/{name}/users/{username}/plan", http::verb::get, true, routes::bouncer::plan},
    Route{"/api/migrations", http::verb::post, true, routes::migrate::do_migration},
    Route{"/api/migrations", http::verb::get, true, routes::migrate::list},
    Route{"/api/migrations/{id}", http::verb::get, true, routes::migrate::get},
    Route{"/api/migrations/{id}", http::verb::delete_, true, routes::migrate::cancel},
    Route{"/api/migrations/{id}/events", http::verb::get, true, nullptr, routes::migrate::events},
};

// The placeholders' values when `segments` fit `pattern`.
std::optional<std::vector<std::string>> match(std::string_view pattern,
                                              const std::vector<std::string>& segments) {
  std::vector<std::string> params;
  std::size_t i = 0;
  // Without its leading slash "/" is empty, so it fits only an empty list of segments.
  pattern.remove_prefix(1);
  while (!pattern.empty()) {
    const auto slash = pattern.find('/');
    const std::string_view part = pattern.substr(0, slash);
    // After the last part there is no slash, and the emptied pattern ends the loop.
    pattern = slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash + 1);
    if (i == segments.size()) return std::nullopt;
    if (part.starts_with('{')) {
      // An empty segment does not fill a placeholder, so handlers get non-empty parameters.
      if (segments[i].empty()) return std::nullopt;
      params.push_back(segments[i]);
    } else if (segments[i] != part) {
      return std::nullopt;
    }
    ++i;
  }
  // Segments left over mean a longer path: "/healthz/" has a second, empty segment and does not
  // fit "/healthz". With "/api/bouncers/{name}", the segments api, bouncers, east give {"east"}.
  if (i != segments.size()) return std::nullopt;
  return params;
}

bool state_changing(http::verb v) {
  return v != http::verb::get && v != http::verb::head && v != http::verb::options;
}

Response unauthorized(std::string_view detail) {
  Response r = problem(http::status::unauthorized, detail);
  r.set(http::field::www_authenticate, "Bearer");
  return r;
}

}  // namespace

asio::awaitable<std::expected<Principal, Response>> authenticate(Context& c, Call& call) {
  const auto& headers = call.request;
  // An Authorization header settles the matter: if it is malformed or its token is refused, the
  // cookie is not tried.
  if (auto auth = headers.find(http::field::authorization); auth != headers.end()) {
    auto token = bearer_token(auth->value());
    if (!token) co_return std::unexpected(unauthorized("the Authorization header must be \"Bearer TOKEN\""));
    // Asked before the token is looked up, so a limited address is refused even with a token
    // verified earlier. Login counts its failures in the same limiter.
    if (c.login_limiter.limited(call.peer))
      co_return std::unexpected(
          problem(http::status::too_many_requests, "too many failed attempts; wait a minute"));
    // The lambda below refers to this copy from the crypto pool; it stays alive because this
    // coroutine waits for the result.
    std::string presented(*token);
    // A token verified before is known at once; only a new one goes to the crypto pool.
    std::optional<std::string> name = c.tokens.known(presented);
    if (!name) {
      auto verified = co_await on_crypto_pool(
          c, [&]() -> asio::awaitable<std::optional<std::string>> { co_return c.tokens.verify(presented); });
      name = std::move(verified);
    }
    if (!name) {
      c.login_limiter.failed(call.peer);
      co_return std::unexpected(unauthorized("the token is not valid"));
    }
    co_return Principal{*name, false, {}};
  }
  if (auto cookies = headers.find(http::field::cookie); cookies != headers.end()) {
    if (auto id = cookie_value(cookies->value(), session_cookie)) {
      auto session = c.sessions.find(*id);
      if (!session) co_return std::unexpected(unauthorized("the session has ended; log in again"));
      // A browser attaches the cookie by itself, so the cookie does not show which page sent the
      // request; the header has to be set by a script that knows the token. Bearer requests
      // returned above and skip this.
      if (state_changing(call.request.method())) {
        auto csrf = headers.find("X-CSRF-Token");
        if (csrf == headers.end() || !equal_constant_time(csrf->value(), session->csrf_token))
          co_return std::unexpected(
              problem(http::status::forbidden, "the X-CSRF-Token header is missing or wrong"));
      }
      co_return std::move(*session);
    }
  }
  co_return std::unexpected(unauthorized("log in (POST /api/login) or send a bearer token"));
}

asio::awaitable<Answer> route(Context& c, Request request, std::string peer) {
  const auto started = std::chrono::steady_clock::now();
  std::string_view route_name = "unmatched";
  Answer answer{Response{}};
  // Refers into `answer`, so assigning to either one is seen through the other, also after a
  // handler's whole Answer is stored.
  Response& response = answer.response;
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) {
    response = problem(http::status::bad_request, "the request target is not a path");
  } else {
    std::vector<std::string> segments;
    for (std::string segment : target->segments()) segments.push_back(std::move(segment));
    const Route* found = nullptr;
    bool path_known = false;
    std::vector<std::string> params;
    for (const Route& r : routes_table) {
      auto p = match(r.pattern, segments);
      if (!p) continue;
      // Noted before the method is compared, and the walk goes on: this is what tells a 405 from a
      // 404. DELETE /api/migrations fits two entries by path and none by method, and its Allow
      // header reads "POST, GET".
      path_known = true;
      if (r.method == request.method()) {
        found = &r;
        params = std::move(*p);
        break;
      }
    }
    if (found == nullptr && path_known) {
      std::string allow;
      for (const Route& r : routes_table)
        if (match(r.pattern, segments))
          allow += (allow.empty() ? "" : ", ") + std::string(http::to_string(r.method));
      response = problem(http::status::method_not_allowed, "this path takes " + allow);
      response.set(http::field::allow, allow);
    } else if (found == nullptr) {
      // The dashboard's other pages and files; every other path is unknown.
      auto page = routes::pages::find(target->encoded_path());
      if (page && request.method() == http::verb::get) {
        route_name = "dashboard";
        response = std::move(*page);
      } else if (page) {
        response = problem(http::status::method_not_allowed, "this path takes GET");
        response.set(http::field::allow, "GET");
      } else {
        response = problem(http::status::not_found, "no such page");
      }
    } else {
      // Metrics are labelled with the pattern, not the path, so the names and ids in paths do not
      // each make a label.
      route_name = found->pattern;
      // The parsed target points into `request`, which this coroutine holds by value, so the query
      // stays readable while the handler is suspended.
      Call call{request, peer, std::move(params), target->params(), std::nullopt};
      try {
        if (found->authenticated) {
          auto who = co_await authenticate(c, call);
          if (who)
            call.who = std::move(*who);
          else
            response = std::move(who.error());
        }
        // When authentication refused, call.who is empty, neither branch runs, and the refusal
        // stays in `response`.
        if ((!found->authenticated || call.who) && found->answer != nullptr) {
          answer = co_await found->answer(c, call);
        } else if (!found->authenticated || call.who) {
          response = co_await found->fn(c, call);
        }
      } catch (const std::exception& e) {
        log_line("internal error answering " + std::string(found->pattern) + ": " + e.what());
        // Cleared so that the 500 set below is the whole answer, with no prepared body or stream
        // beside it.
        answer.prepared = nullptr;
        answer.stream = nullptr;
        response = problem(http::status::internal_server_error, "internal error");
      }
    }
  }
  // A streamed body has not been sent yet at this point, so the time covers the work up to the
  // start of the stream.
  c.metrics.record_event_metrics(route_name, answer.status(), std::chrono::steady_clock::now() - started);
  co_return answer;
}

}  // namespace gantry
