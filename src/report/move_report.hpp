// One user's move as the program reports it: the layer's outcome, with the
// exit code and the line for people the program derives from it.
#pragma once

#include "conninfo.hpp"
#include "exit_code.hpp"

#include <brindle/move.hpp>

#include <chrono>
#include <string>

namespace brindle::cli {

using move::Digest;
using move::DigestScope;
using move::Inventory;
using move::LeftBehind;
using move::MoveOptions;
using move::MoveState;
using move::NetworkInfo;
using move::TableDigest;
using move::TableMismatch;

struct MoveResult : move::MoveOutcome {
  ExitCode code = ExitCode::ok;
  std::string error;                     // one line for people; empty on success
  int signal = 0;                        // the signal that interrupted the move, if one did
  std::string note;                      // why a signal caught did not stop it, said on stderr
  std::chrono::milliseconds elapsed{0};  // from the move's start to its outcome
  bool started = true;                   // false: a batch interrupted before this user's turn
};

// The report of `outcome`; `signal` is the one caught while the move ran (0: none).
MoveResult report_of(move::MoveOutcome outcome, const Database& source, const Database& target, int signal);

}  // namespace brindle::cli
