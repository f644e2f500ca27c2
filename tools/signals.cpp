#include "signals.hpp"

#include "text.hpp"

#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>

namespace brindle::cli {
namespace {

Interrupts* current = nullptr;

}  // namespace

Interrupts::Interrupts(asio::io_context& io, Output& out) : signals_(io, SIGINT, SIGTERM, SIGHUP), out_(out) {
  current = this;
  arm();
}

Interrupts::~Interrupts() {
  if (current == this) current = nullptr;
}

void Interrupts::stop() {
  stopped_ = true;
  std::error_code ignored;
  signals_.cancel(ignored);
}

void Interrupts::arm() {
  signals_.async_wait([this](const std::error_code& ec, int signal) {
    if (ec || stopped_) return;
    caught(signal);
    arm();
  });
}

void Interrupts::caught(int signal) {
  if (signal_ != 0) {
    // The second signal: say what is known of each move still running, and go.
    for (const MoveWatch* w : moves_) {
      out_.error(quote_name(w->result->username) + ": " + signal_name(signal) + " again: " +
                 (w->committing ? "stopped while committing; the outcome is not known: run the same "
                                  "command again to find out and finish"
                                : "stopped before committing: nothing was changed"));
    }
    out_.end_progress();
    std::_Exit(signal_exit_code(signal_));
  }
  signal_ = signal;
  for (MoveWatch* w : moves_) {
    if (w->committing) continue;
    // Closing a connection rolls back its open transaction on the server.
    if (w->source != nullptr) w->source->close();
    if (w->target != nullptr) w->target->close();
  }
}

void Interrupts::watch(MoveWatch& w) { moves_.push_back(&w); }

void Interrupts::unwatch(MoveWatch& w) { std::erase(moves_, &w); }

Interrupts* current_interrupts() noexcept { return current; }

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signal);
}

}  // namespace brindle::cli
