// Work bounded in time: nothing gantry waits on waits for ever.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <variant>

namespace gantry {

// `work`'s result, or `late` once `limit` has passed (the work is then cancelled).
template <class T, class E>
asio::awaitable<std::expected<T, E>> within(asio::awaitable<std::expected<T, E>> work,
                                            std::chrono::milliseconds limit, E late) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code ec;
  auto timed = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::variant<std::expected<T, E>, std::monostate> r = co_await (std::move(work) || std::move(timed));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(std::move(late));
}

// "5 s", "250 ms".
inline std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

}  // namespace gantry
