// Runs an awaitable to completion from plain (blocking) test code.
//
// All calls on one thread share ONE io_context (thread_local), restarted for
// each run. A pg::Connection stays bound to the executor it connected on, so
// a connection made in one run() can be used in later run() calls on the same
// thread. Do not call run() from inside a coroutine that run() is driving,
// and do not keep a Connection past the end of its thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace brindle::test {

// The io_context that run() drives on this thread.
inline asio::io_context& io_context() {
  thread_local asio::io_context ctx;
  return ctx;
}

namespace detail {
// Stores the awaited value; spares T asio's default-constructible requirement.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

inline void drive(asio::awaitable<void> aw) {
  auto& ctx = io_context();
  ctx.restart();
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, std::move(aw), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  if (!done) throw std::logic_error("brindle::test::run: the awaitable did not complete");
}
}  // namespace detail

// Runs `aw` on this thread's io_context until it completes; rethrows its exception.
inline void run(asio::awaitable<void> aw) { detail::drive(std::move(aw)); }

// Runs `aw` on this thread's io_context until it completes; returns its value
// or rethrows its exception.
template <class T>
T run(asio::awaitable<T> aw) {
  std::optional<T> value;
  detail::drive(detail::store_result(std::move(aw), &value));
  return std::move(*value);
}

}  // namespace brindle::test
