// The outcome a move would have, concluded from what `brindle plan` found in
// the target: the state it would leave, its exit code, and why.
#pragma once

#include "exit_code.hpp"

#include <brindle/move.hpp>

#include <string>

namespace brindle::cli {

struct Prediction {
  move::MoveState state = move::MoveState::moved;
  ExitCode code = ExitCode::ok;
  std::string reason;  // empty on success
};

// In the order a move decides. `inventory` is null when the source has no
// such user.
Prediction predict(const move::TargetCheck& check, const move::Inventory* inventory, bool allow_left_behind);

}  // namespace brindle::cli
