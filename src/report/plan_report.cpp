/*
 * Builds a plan's report as pointers and views into the caller's plan, strings and prediction,
 * which must outlive it.
 */
#include "plan_report.hpp"

namespace brindle::cli {

PlanReport plan_report(const move::PlanOutcome& plan, std::string_view username, std::string_view source,
                       std::string_view target, bool allow_left_behind,
                       std::optional<Prediction>& predicted) {
  const Inventory* inventory = plan.inventory ? &*plan.inventory : nullptr;
  PlanReport r{username, source, inventory};
  r.reverse = plan.reverse;
  if (plan.schema) r.schema = &*plan.schema;
  if (plan.target) {
    // Filled before r.outcome takes its address; without a target check it is left untouched.
    predicted = predict(*plan.target, inventory, allow_left_behind);
    r.target = &*plan.target;
    r.target_display = target;
    r.outcome = &*predicted;
  }
  return r;
}

}  // namespace brindle::cli
