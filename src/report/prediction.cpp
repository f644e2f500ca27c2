/*
 * Concludes from the findings in the target which state and exit code a move would end with. The
 * cases are tried in order: no user in the source, rows left behind, a copy already in the target,
 * and last a target without the user. The first that settles the matter returns, except that the
 * final group of obstacles is collected into one reason.
 */
#include "prediction.hpp"

#include "errors.hpp"
#include "text.hpp"

#include <vector>

namespace brindle::cli {

Prediction predict(const move::TargetCheck& check, const move::Inventory* inventory, bool allow_left_behind) {
  using move::MoveState;
  auto fail = [](MoveState state, ExitCode code, std::string reason) {
    return Prediction{state, code, std::move(reason)};
  };
  if (inventory == nullptr) {
    if (check.in_target) return {MoveState::already_moved};
    return fail(MoveState::unchanged, ExitCode::user_not_found, "neither database holds this user");
  }
  // Finishing an interrupted move only deletes from the source, so that case passes false and
  // ignores the target's refusals.
  auto refusals = [&](bool target_too) {
    std::vector<std::string> out;
    for (const auto& r : check.refusals)
      if (target_too || r.side == move::Side::source)
        out.push_back(std::string(move::side_name(r.side)) + ": " + r.what);
    return out;
  };
  // Tested before the target's copy, so rows left behind refuse even a move that would only finish
  // an earlier one.
  if (migrate::total_rows(inventory->left_behind) > 0 && !allow_left_behind)
    return fail(MoveState::unchanged, ExitCode::refused,
                "rows under this user would be left behind (" + left_behind_text(inventory->left_behind) +
                    "); give --allow-left-behind to move without them");
  if (check.in_target) {
    // Must precede the test of `differing`, where an empty list is taken as an equal copy.
    if (check.copy_error)
      return fail(MoveState::unchanged, ExitCode::database, "target: " + error_text(*check.copy_error));
    if (!check.differing.empty()) {
      std::string tables;
      for (std::string_view t : check.differing) tables += (tables.empty() ? "" : ", ") + table_text(t);
      return fail(MoveState::in_both_differing, ExitCode::refused,
                  "the target already holds this user, and its copy differs from the source's in " + tables);
    }
    if (const auto refused = refusals(false); !refused.empty())
      return fail(MoveState::unchanged, ExitCode::database, "the source would refuse: " + join_text(refused));
    return {MoveState::finished};
  }
  // The move refuses these before it writes.
  if (!check.unkept_ids.empty())
    return fail(MoveState::unchanged, ExitCode::refused, unkept_ids_text(check.unkept_ids));
  // Collected rather than returned one by one, so a single plan names these obstacles together.
  std::vector<std::string> why;
  if (!check.lacking.empty()) why.push_back("the target lacks " + join_text(check.lacking));
  if (!check.required.empty()) why.push_back("the target requires " + join_text(check.required));
  if (!check.refused_values.empty())
    why.push_back("the target's columns refuse " + join_text(check.refused_values));
  if (!check.unknown_labels.empty()) {
    std::vector<std::string> labels;
    for (const auto& l : check.unknown_labels) labels.push_back(l.column + " '" + l.label + "'");
    why.push_back("the target does not know the labels " + join_text(labels));
  }
  for (const auto& c : check.collisions)
    why.push_back("the target already holds " + std::to_string(c.rows) + " of the user's " + c.columns);
  for (const auto& b : check.sequences_behind) why.push_back(sequence_behind_text(b));
  if (const auto refused = refusals(true); !refused.empty())
    why.push_back("the servers would refuse: " + join_text(refused));
  if (!why.empty()) return fail(MoveState::rolled_back, ExitCode::database, join_text(why));
  return {MoveState::moved};
}

}  // namespace brindle::cli
