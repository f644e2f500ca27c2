// How results are shown to people: the lines the commands print, built here
// and written through Output.
#pragma once

#include "move_report.hpp"
#include "output.hpp"
#include "reports.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

// "a, b, c".
std::string join_text(const std::vector<std::string>& items);
// A digest's table for people: "Channel", "WebPushSubscription" (no network).
std::string table_text(std::string_view table);
// "3 networks, 12 channels, 6 read receipts, ..." for the tables of a digest.
std::string counts_text(const Digest& digest);
// What a reverse migration leaves by design; "" for a forward migration.
std::string by_design_text(const Inventory& inventory);
// A network for people: its name, or its addr when it has none.
std::string network_text(const NetworkInfo& network);
// "\"Message\" 200, \"MessageTarget\" 3": the tables with rows; "" when none.
std::string left_behind_text(const std::vector<LeftBehind>& tables);

// "14 s", "2 min 5 s", "3 h 12 min": a duration for people.
std::string duration_text(std::chrono::seconds d);

// How long something took, for people: "0.41 s", "2 min 5 s", "1 h 2 min".
std::string elapsed_text(std::chrono::milliseconds elapsed);
// The end of a result line: "done in 0.41 s", then " (brindle 0.1.0)" given
// `with_version`.
std::string done_in_text(std::chrono::milliseconds elapsed, bool with_version);

// One user's outcome: a line on stdout on success, ending with the time it
// took (and the program's version, given `with_version`: a move of one user,
// whose line is the only result); on failure the error and what the
// databases now hold, on stderr.
void print_move(Output& out, const MoveResult& result, bool with_version);
// What the two databases hold after a failed move, for people.
std::string state_text(const MoveResult& result);

void print_plan(Output& out, const PlanReport& report);
// What a plan found in the target, and what a move would do there.
void print_target_check(Output& out, const PlanReport& report);
// "a move would succeed", "a move would fail (exit 1): ...".
std::string outcome_text(const Prediction& check);
// A sequence of the target behind its table's ids, for people.
std::string sequence_behind_text(const move::SequenceBehind& behind);
// soju message ids a move would not keep, for people: the move refuses them.
std::string unkept_ids_text(const std::vector<std::string>& ids);
void print_removal(Output& out, const RemoveReport& report);
// The summary line of a batch of more than one user, with the batch's time
// and the program's version.
void print_summary(Output& out, const BatchReport& report);

}  // namespace brindle::cli
