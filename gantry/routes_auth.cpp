// POST /api/login and POST /api/logout.
#include "gantry/context.hpp"
#include "gantry/passwords.hpp"
#include "gantry/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace gantry::routes::auth {
namespace {

std::string cookie(const Context& c, std::string_view value, bool expire) {
  std::string text =
      std::string(session_cookie) + "=" + std::string(value) + "; HttpOnly; SameSite=Strict; Path=/";
  if (c.config.secure_cookies) text += "; Secure";
  if (expire) text += "; Max-Age=0";
  return text;
}

// A name that is no operator's is not written down: it may be a password typed in the wrong field.
nlohmann::json login_event(const Operator* op, const std::string& peer, std::string_view outcome) {
  return {{"event", "login"},
          {"operator", op ? nlohmann::json(op->name) : nlohmann::json(nullptr)},
          {"address", peer},
          {"outcome", outcome}};
}

}  // namespace

asio::awaitable<Response> login(Context& c, Call& call) {
  const auto body = nlohmann::json::parse(call.request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("name") || !body.contains("password") ||
      !body["name"].is_string() || !body["password"].is_string() || body.size() != 2)
    co_return problem(http::status::bad_request,
                      "the body must be {\"name\": \"...\", \"password\": \"...\"}");
  const std::string name = body["name"].get<std::string>();
  const std::string password = body["password"].get<std::string>();

  const Operator* op = nullptr;
  for (const Operator& candidate : c.config.operators)
    if (candidate.name == name) op = &candidate;

  if (c.login_limiter.limited(call.peer)) {
    c.metrics.login_counter("limited").Increment();
    co_await on_crypto_pool(c, [&]() -> asio::awaitable<void> {
      c.audit_event(login_event(op, call.peer, "limited"));
      co_return;
    });
    co_return problem(http::status::too_many_requests,
                      "too many failed logins from this address; wait a minute");
  }

  // The verification and the audit line on the crypto pool: both are slow, the
  // first by design. An unknown name is verified against a hash of nothing,
  // so the two refusals take as long.
  const bool ok = co_await on_crypto_pool(c, [&]() -> asio::awaitable<bool> {
    const std::string& hash = op ? op->password_hash : c.unknown_operator_hash;
    const bool verified = verify_password(hash, password) && op != nullptr;
    c.audit_event(login_event(op, call.peer, verified ? "success" : "failure"));
    co_return verified;
  });
  if (!ok) {
    c.login_limiter.failed(call.peer);
    c.metrics.login_counter("failure").Increment();
    co_return problem(http::status::unauthorized, "wrong name or password");
  }
  c.metrics.login_counter("success").Increment();
  const NewSession session = c.sessions.open(name);
  Response r = json_response(http::status::ok, {{"csrf_token", session.csrf_token}});
  r.set(http::field::set_cookie, cookie(c, session.id, false));
  co_return r;
}

asio::awaitable<Response> logout(Context& c, Call& call) {
  Response r(http::status::no_content, 11);
  if (auto cookies = call.request.find(http::field::cookie); cookies != call.request.end()) {
    if (auto id = cookie_value(cookies->value(), session_cookie)) c.sessions.close(*id);
  }
  r.set(http::field::set_cookie, cookie(c, "", true));
  co_return r;
}

}  // namespace gantry::routes::auth
