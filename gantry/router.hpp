// Which route answers a request: the path (percent-decoded once, each
// segment data) and the method; 404 and 405 otherwise. Authenticates the
// routes that need it and records every answer in the metrics.
#pragma once

#include "gantry/context.hpp"
#include "gantry/http.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace gantry {

asio::awaitable<Answer> route(Context& c, Request request, std::string peer);

// The credentials of a request: a bearer token, else the session cookie; a
// state-changing request by cookie must carry the session's CSRF token.
asio::awaitable<std::expected<Principal, Response>> authenticate(Context& c, Call& call);

// Runs `fn` (returning an awaitable) on the crypto pool and waits for it.
template <class Fn>
auto on_crypto_pool(Context& c, Fn fn) {
  return asio::co_spawn(c.crypto, std::move(fn), asio::use_awaitable);
}

inline constexpr std::string_view session_cookie = "gantry_session";

}  // namespace gantry
