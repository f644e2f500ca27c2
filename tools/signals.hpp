// SIGINT, SIGTERM and SIGHUP during moves. The first signal abandons every
// move that has not reached its commits (closing its connections, so both
// servers roll back) and lets those already committing finish finding out
// what they left; a second signal ends the program at once, printing the
// last state known of each move still running.
#pragma once

#include "move_user.hpp"
#include "output.hpp"

#include <brindle/pg.hpp>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <string>
#include <vector>

namespace brindle::cli {

// One move while it runs, as the signal handling sees it.
struct MoveWatch {
  MoveResult* result = nullptr;
  pg::Connection* source = nullptr;
  pg::Connection* target = nullptr;
  bool committing = false;  // past the point where abandoning could leave the user nowhere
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

  void watch(MoveWatch& w);
  void unwatch(MoveWatch& w);

 private:
  void arm();
  void caught(int signal);

  asio::signal_set signals_;
  Output& out_;
  int signal_ = 0;
  bool stopped_ = false;
  std::vector<MoveWatch*> moves_;
};

// The Interrupts of the running batch, or nullptr.
Interrupts* current_interrupts() noexcept;

// "SIGINT", "SIGTERM", "SIGHUP".
std::string signal_name(int signal);

// The exit code for a signal: 128 + its number.
inline int signal_exit_code(int signal) noexcept { return 128 + signal; }

}  // namespace brindle::cli
