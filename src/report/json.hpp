// How results are shown to programs: one JSON document per command, written
// through Output::json. Error texts go through Output::scrub first.
#pragma once

#include "move_report.hpp"
#include "output.hpp"
#include "reports.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace brindle::cli {

// {"Channel": 12, ...}: the rows per table of a digest.
nlohmann::json to_json(const Digest& digest);
// [{"table": "\"Message\"", "rows": 200}, ...]
nlohmann::json to_json(const std::vector<LeftBehind>& tables);
nlohmann::json to_json(const MoveResult& result, const Output& out);

nlohmann::json to_json(const UsageFailure& failure, const Output& out);
nlohmann::json to_json(const PlanReport& report, const Output& out);
nlohmann::json to_json(const PlanFailure& failure, const Output& out);
nlohmann::json to_json(const RemoveReport& report);
nlohmann::json to_json(const RemoveFailure& failure, const Output& out);
nlohmann::json to_json(const BatchReport& report, const Output& out);

}  // namespace brindle::cli
