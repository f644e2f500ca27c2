// SIGINT, SIGTERM and SIGHUP while a command runs. The first signal cancels
// each running operation of the move layer through its cancellation slot: the
// layer abandons work that has not reached its commits (closing its
// sessions, so the servers roll back) and lets work already committing finish
// finding out what it left; a second signal ends the program at once,
// printing the last state known of each piece of work still running.
#pragma once

#include "event_loop.hpp"
#include "report/output.hpp"
#include "report/signal_names.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::cli {

// One user's move, removal or plan while it runs, as the signal handling sees it.
struct Watch {
  std::string_view username;  // named by a second signal's message
  bool committing = false;    // told by the operation's progress: a second signal's outcome is not known
};

class Interrupts {
 public:
  // Catches the signals on `io` until destroyed; `out` prints the last
  // states on a second signal.
  Interrupts(asio::io_context& io, Output& out);
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  ~Interrupts();

  // The first signal caught, 0 while none.
  int signal() const noexcept { return signal_; }
  // Stops catching signals, so that the event loop can end.
  void stop();

  void watch(Watch& w);
  void unwatch(Watch& w);

  // `cancel` emits terminal cancellation on the first signal while added.
  void add(asio::cancellation_signal& cancel);
  void remove(asio::cancellation_signal& cancel);

 private:
  void arm();
  void caught(int signal);

  asio::signal_set signals_;
  Output& out_;
  int signal_ = 0;
  bool stopped_ = false;
  std::vector<Watch*> watches_;
  std::vector<asio::cancellation_signal*> cancels_;
};

// The Interrupts of the running command, or nullptr.
Interrupts* current_interrupts() noexcept;

// The first signal the running command caught, 0 while none (or when it catches none).
int caught_signal() noexcept;

// Registers a Watch with the running command's signal handling for as long as it lives.
class Watched {
 public:
  explicit Watched(Watch& w) noexcept : w_(w) {
    if (Interrupts* i = current_interrupts()) i->watch(w_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  ~Watched() {
    if (Interrupts* i = current_interrupts()) i->unwatch(w_);
  }

 private:
  Watch& w_;
};

// Runs `operation` (one of the move layer's) with a cancellation slot the
// first signal emits terminal cancellation on. The caller checks for a
// signal caught before it starts.
template <class T>
asio::awaitable<T> cancelled_by_signals(asio::awaitable<T> operation) {
  Interrupts* interrupts = current_interrupts();
  if (interrupts == nullptr) co_return co_await std::move(operation);
  asio::cancellation_signal cancel;
  interrupts->add(cancel);
  struct Removed {
    Interrupts& i;
    asio::cancellation_signal& c;
    ~Removed() { i.remove(c); }
  } removed{*interrupts, cancel};
  co_return co_await asio::co_spawn(co_await asio::this_coro::executor, std::move(operation),
                                    asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
}

// Runs a command's `task` on `io` as run_loop does, catching the signals
// while it runs.
template <class T>
T run_catching_signals(asio::io_context& io, Output& out, asio::awaitable<T> task) {
  Interrupts interrupts(io, out);
  auto then_stop = [](asio::awaitable<T> t, Interrupts& i) -> asio::awaitable<T> {
    struct Stopped {
      Interrupts& i;
      ~Stopped() { i.stop(); }  // also when the task throws, so that the loop ends
    } stopped{i};
    co_return co_await std::move(t);
  };
  return run_loop(io, then_stop(std::move(task), interrupts));
}

// What a command stopped by `signal` before writing anything says.
std::string interrupted_text(int signal);

}  // namespace brindle::cli
