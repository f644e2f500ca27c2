// Runs an awaitable to completion from plain (blocking) code: the tests and
// the benchmark.
//
// All calls on one thread share ONE io_context (thread_local), restarted for
// each run. A pg::Connection stays bound to the executor it connected on, so
// a connection made in one run() can be used in later run() calls on the same
// thread. Do not call run() from inside a coroutine that run() is driving,
// and do not keep a Connection past the end of its thread.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
}  // namespace detail

// Spawns `aw` on `ctx` and runs `ctx` until it has nothing left to do;
// rethrows the awaitable's exception.
inline void run_on(asio::io_context& ctx, asio::awaitable<void> aw) {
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

// Like run_on(ctx, aw), returning the awaited value.
template <class T>
T run_on(asio::io_context& ctx, asio::awaitable<T> aw) {
  std::optional<T> value;
  run_on(ctx, detail::store_result(std::move(aw), &value));
  return std::move(*value);
}

// Runs `aw` on this thread's io_context until it completes; returns its
// value (if any) or rethrows its exception.
template <class T>
T run(asio::awaitable<T> aw) {
  return run_on(io_context(), std::move(aw));
}

}  // namespace brindle::test
