// Runs an awaitable against a generous time limit, so that a hang fails a
// test instead of blocking the suite.
#pragma once

#include "support/run.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace brindle::test {

inline constexpr std::chrono::seconds hang_limit{60};

namespace detail {
template <class T>
asio::awaitable<void> race(asio::awaitable<T> aw, std::chrono::steady_clock::duration limit,
                           std::optional<T>* out) {
  using namespace asio::experimental::awaitable_operators;
  auto store = [](asio::awaitable<T> inner, std::optional<T>* dst) -> asio::awaitable<void> {
    dst->emplace(co_await std::move(inner));
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (store(std::move(aw), out) || timer.async_wait(asio::use_awaitable));
}
}  // namespace detail

// Runs `aw` on this thread's io_context; nullopt if `limit` passed first (the
// awaitable is then cancelled).
template <class T>
std::optional<T> run_within(asio::awaitable<T> aw, std::chrono::steady_clock::duration limit = hang_limit) {
  std::optional<T> out;
  run(detail::race(std::move(aw), limit, &out));
  return out;
}

}  // namespace brindle::test
