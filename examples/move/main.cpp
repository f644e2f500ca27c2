// Moves one soju user, with its message history, from one database to
// another through brindle::move, and prints the outcome:
//   move-user SOURCE TARGET USERNAME
// SOURCE and TARGET are libpq connection strings. Rows are counted on stderr
// as the target acknowledges them; SIGINT or SIGTERM cancels the move, which
// before its commits changes nothing. Without arguments it prints its usage.
#include <brindle/move.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace brindle;

// There is no default case, so a compiler can warn when a new state lacks its text; the final
// return serves only a value outside the enumerators listed here.
const char* state_name(move::MoveState s) {
  switch (s) {
    case move::MoveState::unchanged: return "unchanged";
    case move::MoveState::rolled_back: return "rolled back";
    case move::MoveState::moved: return "moved";
    case move::MoveState::in_both: return "in both databases";
    case move::MoveState::left_in_target: return "left in the target";
    case move::MoveState::moved_differing: return "moved, differing";
    case move::MoveState::finished: return "finished an interrupted move";
    case move::MoveState::already_moved: return "already moved";
    case move::MoveState::in_both_differing: return "in both databases, differing";
    case move::MoveState::target_unknown: return "the target's commit is not known";
    case move::MoveState::source_unknown: return "the source's commit is not known";
    case move::MoveState::interrupted: return "cancelled: nothing changed";
  }
  return "?";
}

// Prefers the error if one is set, then the library's own, and falls back to a bare word for a
// failure that carries neither.
void print_failure(const move::Failure& f) {
  std::string what;
  if (f.error)
    what = f.error->describe();
  else if (f.library)
    what = migrate::describe(*f.library);
  else
    what = "refused";
  std::fprintf(stderr, "failed (%s): %s\n", std::string(move::side_name(f.side)).c_str(), what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::printf("usage: move-user SOURCE TARGET USERNAME\n");
    // No arguments at all is a request for the usage and succeeds; any other wrong count exits
    // with 2.
    return argc == 1 ? 0 : 2;
  }
  const move::Database source{argv[1]}, target{argv[2]};
  const std::string username = argv[3];
  const move::MoveOptions options;  // in transactions, pipelined, verified, with the history

  asio::io_context io;
  // Has to live until io.run() returns, since the slot bound to the move below refers to this
  // signal.
  asio::cancellation_signal cancel;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // One wait is armed, for the first signal. Its handler also runs when the wait is cancelled
  // after the move, then with ec set, and must not emit.
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) cancel.emit(asio::cancellation_type::terminal);
  });

  std::int64_t acknowledged = 0;
  move::ProgressHandler progress = [&](const move::ProgressEvent& e) {
    // Row events are added up as increments: events of 500 and 250 rows make the committing line
    // say 750.
    if (e.kind == move::ProgressEvent::Kind::rows) acknowledged += e.rows;
    if (e.kind == move::ProgressEvent::Kind::committing)
      std::fprintf(stderr, "%lld rows written; committing\n", static_cast<long long>(acknowledged));
  };

  // Stays empty if the move throws, which ends the program with 1 before anything is read from it.
  std::optional<move::MoveOutcome> outcome;
  // The handler runs once, after the move. Cancelling the signal wait there is what lets io.run()
  // return, as a pending wait counts as outstanding work and would keep the loop alive until a
  // signal came.
  asio::co_spawn(io, move::move_user(source, target, username, options, progress),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, move::MoveOutcome r) {
                   if (!e) outcome = std::move(r);
                   signals.cancel();
                 }));
  io.run();
  if (!outcome) return 1;

  std::printf("%s: %s%s\n", username.c_str(), state_name(outcome->state),
              outcome->verified ? ", verified" : "");
  if (outcome->inventory)
    for (const move::TableDigest& t : outcome->inventory->moves.tables)
      if (t.rows > 0) std::printf("  %s %d\n", std::string(t.table).c_str(), t.rows);
  if (outcome->rewritten_ids > 0)
    std::printf("  message ids rewritten: %llu\n", static_cast<unsigned long long>(outcome->rewritten_ids));
  if (outcome->failure) print_failure(*outcome->failure);
  return outcome->ok() ? 0 : 1;
}
