/*
 * Handles signals in two stages: the first is recorded and cancels the registered operations, the
 * second reports the watched work and exits. The free functions reach the running instance through
 * one global pointer. The lists have no lock, so registering must not overlap with signal handling
 * on another thread.
 */
#include "signals.hpp"

#include "report/text.hpp"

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
  // Clears the pointer only if it is still this instance's, so a later instance stays reachable.
  if (current == this) current = nullptr;
}

void Interrupts::stop() {
  // Set before cancelling, because a handler already queued with success is not stopped by cancel
  // and must see the flag.
  stopped_ = true;
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

void Interrupts::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec || stopped_) return;
    caught(signal);
    // One wait delivers one signal, so it is renewed to hear the second.
    arm();
  });
}

void Interrupts::caught(int signal) {
  if (signal_ != 0) {
    // The second signal: say what is known of each piece of work still running, and go.
    for (const Watch* w : watches_) {
      out_.error(quote_name(w->username) + ": " + signal_name(signal) + " again: " +
                 (w->committing ? "stopped while committing; the outcome is not known: run the same "
                                  "command again to find out and finish"
                                : "stopped before committing: nothing was changed"));
    }
    if (watches_.empty()) out_.error(signal_name(signal) + " again: stopped");
    out_.end_progress();
    // Exits with the first signal's code, even if the second differs, and runs no destructors.
    std::_Exit(signal_exit_code(signal_));
  }
  // Recorded before emitting, so that work resumed by the cancellation already sees
  // caught_signal() as nonzero.
  signal_ = signal;
  // A copy: a cancelled task may finish, and remove itself, before this returns.
  const std::vector<asio::cancellation_signal*> cancels = cancels_;
  for (asio::cancellation_signal* c : cancels) c->emit(asio::cancellation_type::terminal);
}

void Interrupts::watch(Watch& w) { watches_.push_back(&w); }

void Interrupts::unwatch(Watch& w) { std::erase(watches_, &w); }

void Interrupts::add(asio::cancellation_signal& cancel) { cancels_.push_back(&cancel); }

void Interrupts::remove(asio::cancellation_signal& cancel) { std::erase(cancels_, &cancel); }

Interrupts* current_interrupts() noexcept { return current; }

int caught_signal() noexcept { return current != nullptr ? current->signal() : 0; }

std::string interrupted_text(int signal) {
  return "interrupted by " + signal_name(signal) + ": nothing was changed";
}

}  // namespace brindle::cli
