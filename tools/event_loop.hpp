// Runs the program's coroutines on one event loop, on the calling thread.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace brindle::cli {

// Runs `task` on `io` until the loop has nothing left to do; returns the
// task's value or rethrows its exception.
template <class T>
T run_loop(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> value;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) value.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

}  // namespace brindle::cli
