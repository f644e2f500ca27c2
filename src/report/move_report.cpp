/*
 * Turns the move layer's outcome into the program's result by adding an exit code, an error line
 * and, for a signal that could no longer stop the move, a note. An interrupted state takes
 * precedence over a recorded failure; with neither, the code stays ok and the error empty.
 */
#include "move_report.hpp"

#include "errors.hpp"
#include "signal_names.hpp"

#include <utility>

namespace brindle::cli {

MoveResult report_of(move::MoveOutcome outcome, const Database& source, const Database& target, int signal) {
  MoveResult r;
  // Assigns only the base part, so the fields MoveResult adds keep their defaults.
  static_cast<move::MoveOutcome&>(r) = std::move(outcome);
  if (r.state == MoveState::interrupted) {
    r.signal = signal;
    r.code = static_cast<ExitCode>(signal_exit_code(signal));
    r.error = "interrupted by " + signal_name(signal) + " before the commits";
  } else if (r.failure) {
    r.code = exit_code_of(*r.failure);
    r.error = failure_text(*r.failure, source, target, r.inventory ? &*r.inventory : nullptr);
  }
  if (signal != 0 && r.state != MoveState::interrupted) {
    // Caught once nothing could be stopped any more: the move ran to its end.
    r.signal = signal;
    r.note = "interrupted by " + signal_name(signal) +
             (r.transaction ? " during the commits, which cannot be stopped: the move ran to its end"
                            : " without a transaction, where nothing can be rolled back: the move ran to its "
                              "end");
  }
  return r;
}

}  // namespace brindle::cli
