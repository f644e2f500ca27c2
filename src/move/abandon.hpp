// How one operation is abandoned when its caller cancels it: the caller's
// terminal cancellation, taken from the slot of the operation's completion,
// closes the operation's sessions unless it is committing (the servers roll
// back what a closed session had open) and cancels what is still connecting;
// the operation sees requested() at its next step and stops. Each operation
// has its own: nothing here is global.
#pragma once

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace brindle::move {

class Abandon {
 public:
  Abandon() = default;
  Abandon(const Abandon&) = delete;
  Abandon& operator=(const Abandon&) = delete;

  // Whether the caller cancelled the operation.
  bool requested() const noexcept { return requested_; }

  // The operation's sessions, closed on cancellation unless committing: a
  // move's source and target, and its second source session while it has one.
  std::array<pg::Connection*, 3> connections{};
  // Past the point where abandoning could leave the user nowhere.
  bool committing = false;

  void request() {
    if (requested_) return;
    requested_ = true;
    if (!committing)
      for (pg::Connection* c : connections)
        if (c != nullptr) c->close();
    // A copy: a cancelled task may finish, and remove itself, before this returns.
    const std::vector<asio::cancellation_signal*> pending = pending_;
    for (asio::cancellation_signal* c : pending) c->emit(asio::cancellation_type::terminal);
  }

  // Runs `task` unless the operation was cancelled, cancelling it (terminal
  // cancellation) when the operation is cancelled while it runs: nullopt when
  // it was, its result dropped. For work that holds nothing yet a close could
  // end, such as connecting.
  template <class T>
  asio::awaitable<std::optional<T>> unless_requested(asio::awaitable<T> task) {
    if (requested_) co_return std::nullopt;
    std::optional<T> result;
    asio::cancellation_signal cancel;
    pending_.push_back(&cancel);
    struct Removed {
      std::vector<asio::cancellation_signal*>& pending;
      asio::cancellation_signal& c;
      ~Removed() { std::erase(pending, &c); }
    } removed{pending_, cancel};
    auto into = [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
      out.emplace(co_await std::move(t));
    };
    co_await asio::co_spawn(co_await asio::this_coro::executor, into(std::move(task), result),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
    if (requested_) co_return std::nullopt;
    co_return result;
  }

 private:
  bool requested_ = false;
  std::vector<asio::cancellation_signal*> pending_;
};

// Runs `body` (which uses `abandon`) so that a terminal cancellation of the
// awaiting operation calls abandon.request() instead of cancelling whatever
// the body awaits at that moment: the body then ends in its own time, saying
// what it left. `T` is the body's outcome.
template <class T>
asio::awaitable<T> abandonable(Abandon& abandon, asio::awaitable<T> body) {
  auto executor = co_await asio::this_coro::executor;
  // Cancelled before it began.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) abandon.request();
  auto initiate = [&abandon, executor](auto handler, asio::awaitable<T> task) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([&abandon](asio::cancellation_type type) {
        if ((type & asio::cancellation_type::terminal) != asio::cancellation_type::none) abandon.request();
      });
    asio::co_spawn(executor, std::move(task),
                   [handler = std::move(handler), slot](std::exception_ptr e, T outcome) mutable {
                     if (slot.is_connected()) slot.clear();
                     std::move(handler)(std::move(e), std::move(outcome));
                   });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, T)>(
      initiate, asio::use_awaitable, std::move(body));
}

}  // namespace brindle::move
