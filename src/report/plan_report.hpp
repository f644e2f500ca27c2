// The report of a plan, built from the move layer's outcome.
#pragma once

#include "prediction.hpp"
#include "reports.hpp"

#include <brindle/move.hpp>

#include <optional>
#include <string_view>

namespace brindle::cli {

// The report of a plan that did not fail, as `brindle plan` gives it (and
// any other front end printing the same document); with a target check, its
// prediction is kept in `predicted`, which the report points into.
PlanReport plan_report(const move::PlanOutcome& plan, std::string_view username, std::string_view source,
                       std::string_view target, bool allow_left_behind, std::optional<Prediction>& predicted);

}  // namespace brindle::cli
