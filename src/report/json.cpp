/*
 * Builds the JSON documents for the results of moves, plans, user removals and batches, and for
 * their failures. Small helpers shape the parts that several documents share, such as networks and
 * row counts, and a batch embeds the same object per user that a single move gives. Failure
 * messages go through Output::scrub before they are stored. Some keys are present with null when
 * there is no value, others are left out, so a reader must check for both. nlohmann::json keeps
 * object keys sorted, so the order written here is not the order printed.
 */
#include "json.hpp"

#include "errors.hpp"
#include "text.hpp"

#include <chrono>
#include <string>
#include <utility>

namespace brindle::cli {
namespace {

using json = nlohmann::json;

#ifndef BRINDLE_VERSION
// Used when the build does not define the version, so that the "version" keys still hold a string.
#define BRINDLE_VERSION "unknown"
#endif

// Seconds with millisecond precision.
double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// An unnamed network gives null, which a reader can tell from a network whose name is an empty
// string.
json name_or_null(const std::optional<std::string>& name) { return name ? json(*name) : json(nullptr); }

json networks_json(const Inventory& inv) {
  // A default json value is null; starting from an array makes a user without networks come out as
  // [].
  json j = json::array();
  for (std::size_t i = 0; i < inv.networks.size(); ++i) {
    const NetworkInfo& n = inv.networks[i];
    // Positions count from 1 while the loop and inv.kept count from 0, so the network at index 1
    // has position 2.
    json net = {
        {"position", i + 1}, {"name", name_or_null(n.name)}, {"addr", n.addr}, {"enabled", n.enabled}};
    // The key exists only for a reverse move, and inv.kept is read only after reverse() has said
    // so. It is then written for every network, true for one and false for the others.
    if (inv.reverse()) net["kept"] = i == *inv.kept;
    j.push_back(std::move(net));
  }
  return j;
}

// What a reverse move deletes along with the user without carrying it over: the networks other
// than the kept one, and row counts per table. The user's own table is skipped in the counts. A
// forward move has no such rows and gives null.
json by_design_json(const Inventory& inv) {
  if (!inv.reverse()) return nullptr;
  json rows = json::object();
  for (const auto& t : inv.everything.tables)
    if (t.table != move::user_table) rows[std::string(t.table)] = inv.left_by_design(t.table);
  json networks = json::array();
  // Positions stay those of the full list: of three networks with index 1 kept, this lists
  // positions 1 and 3, matching the numbers in networks_json.
  for (std::size_t i = 0; i < inv.networks.size(); ++i)
    if (i != *inv.kept)
      networks.push_back({{"position", i + 1},
                          {"name", name_or_null(inv.networks[i].name)},
                          {"addr", inv.networks[i].addr}});
  return {{"networks", std::move(networks)}, {"rows", std::move(rows)}};
}

}  // namespace

// One key per table with its row count, where the overload for rows left behind gives an array of
// objects. An empty digest gives {} and not null.
json to_json(const Digest& digest) {
  json j = json::object();
  for (const auto& t : digest.tables) j[std::string(t.table)] = t.rows;
  return j;
}

json to_json(const std::vector<LeftBehind>& tables) {
  json j = json::array();
  for (const auto& t : tables) j.push_back({{"table", t.table}, {"rows", t.rows}});
  return j;
}

// The first keys are there for every result. Those added below depend on what the move reached or
// found, so a missing key means there was nothing to report.
json to_json(const MoveResult& r, const Output& out) {
  json j = {
      {"username", r.username},
      {"operation", r.reverse ? "reverse-migrate" : "migrate"},
      {"ok", r.code == ExitCode::ok},
      {"exit_code", to_int(r.code)},
      {"error", r.error.empty() ? json(nullptr) : json(out.scrub(r.error))},
      {"state", move::state_name(r.state)},
      {"transaction", r.transaction},
      {"verified", r.verified},
  };
  // The longer account of the state is given only when the move did not succeed; "state" itself is
  // always there.
  if (r.code != ExitCode::ok) j["state_text"] = out.scrub(state_text(r));
  if (r.inventory) {
    const Inventory& inv = *r.inventory;
    j["rows"] = to_json(inv.moves);
    j["left_behind"] = to_json(inv.left_behind);
    if (inv.reverse()) {
      // Builds the whole list and picks one entry, so the kept network has the same shape as in a
      // plan, its position in the full list and "kept": true included.
      j["kept_network"] = networks_json(inv)[*inv.kept];
      j["deleted_with_user"] = by_design_json(inv);
    }
  }
  if (!r.mismatches.empty()) {
    json m = json::array();
    for (const auto& x : r.mismatches)
      m.push_back({{"table", x.table}, {"source_rows", x.source_rows}, {"target_rows", x.target_rows}});
    j["mismatches"] = std::move(m);
  }
  // Tests whether a value is present, not whether it has rows: an empty digest still writes the
  // key, as {}.
  if (r.left_in_target) j["target_keeps"] = to_json(*r.left_in_target);
  if (!r.not_carried.empty()) j["not_carried"] = r.not_carried;
  if (!r.note.empty()) j["note"] = r.note;
  // Fractional seconds: 1234 ms is written as 1.234.
  j["elapsed_seconds"] = seconds(r.elapsed);
  if (!r.filled_by_default.empty()) j["filled_by_default"] = r.filled_by_default;
  if (r.rewritten_ids > 0) j["rewritten_message_ids"] = r.rewritten_ids;
  return j;
}

// The report's inventory, schema and target are pointers that may be null, and each adds its
// section only when set. A plan that stopped early thus still gives a well-formed document.
json to_json(const PlanReport& report, const Output& out) {
  // The direction comes from the inventory when there is one and from the report's own flag
  // otherwise. "user" and "exit_code" start as null and 0, and are overwritten below once an
  // inventory or an outcome is known.
  json j = {
      {"command", "plan"},
      {"operation",
       (report.inventory ? report.inventory->reverse() : report.reverse) ? "reverse-migrate" : "migrate"},
      {"source", report.source},
      {"user", nullptr},
      {"exit_code", 0},
      {"version", BRINDLE_VERSION},
  };
  if (const Inventory* inv = report.inventory) {
    j["user"] = {{"username", inv->username}, {"admin", inv->admin}, {"enabled", inv->enabled}};
    j["networks"] = networks_json(*inv);
    j["moves"] = to_json(inv->moves);
    j["left_behind"] = to_json(inv->left_behind);
    // Tells only whether rows would be left behind. Whether the move as a whole would work is
    // "would_succeed" below, which needs the target.
    j["would_refuse"] = migrate::total_rows(inv->left_behind) > 0;
    if (inv->reverse()) j["deleted_with_user"] = by_design_json(*inv);
  }
  if (const move::SchemaCheck* s = report.schema) {
    json types = json::array();
    for (const auto& t : s->types)
      types.push_back({{"column", t.column}, {"source_type", t.source_type}, {"target_type", t.target_type}});
    // A schema version that is not known is written as null, so both version keys are there
    // whenever the section is.
    j["soju_schema"] = {{"source_version", s->source_version ? json(*s->source_version) : json(nullptr)},
                        {"target_version", s->target_version ? json(*s->target_version) : json(nullptr)},
                        {"type_differences", std::move(types)}};
  }
  if (const move::TargetCheck* t = report.target) {
    // A report with a target must carry an outcome too, since it is read here without a test.
    const Prediction& outcome = *report.outcome;
    json labels = json::array();
    for (const auto& l : t->unknown_labels)
      labels.push_back({{"column", l.column}, {"label", l.label}, {"rows", l.rows}});
    json collisions = json::array();
    for (const auto& c : t->collisions)
      collisions.push_back({{"index", c.index}, {"columns", c.columns}, {"rows", c.rows}});
    json behind = json::array();
    for (const auto& b : t->sequences_behind)
      behind.push_back({{"table", b.table},
                        {"sequence", b.sequence},
                        {"next_id", b.next_id},
                        {"taken", b.taken},
                        {"rows", b.rows}});
    json refusals = json::array();
    for (const auto& r : t->refusals)
      refusals.push_back({{"side", move::side_name(r.side)}, {"refusal", r.what}});
    // Stays null unless both sides hold the user, as there is nothing to compare otherwise. A
    // comparison that failed gives "equal": null with the error; one that ran gives true or false
    // with the list of what differs, empty when equal.
    json copy = nullptr;
    if (t->in_source && t->in_target)
      copy = t->copy_error ? json{{"equal", nullptr}, {"error", out.scrub(error_text(*t->copy_error))}}
                           : json{{"equal", t->differing.empty()}, {"differing", t->differing}};
    j["target"] = {
        {"database", report.target_display},
        {"source_version", t->source_version},
        {"target_version", t->target_version},
        {"user_in_source", t->in_source},
        {"user_in_target", t->in_target},
        {"copy", std::move(copy)},
        {"lacking", t->lacking},
        {"not_carried", t->not_carried},
        {"filled_by_default", t->filled_by_default},
        {"required", t->required},
        {"refused_values", t->refused_values},
        {"unknown_labels", std::move(labels)},
        {"collisions", std::move(collisions)},
        {"sequences_behind", std::move(behind)},
        {"unkept_message_ids", t->unkept_ids},
        {"refusals", std::move(refusals)},
    };
    j["outcome"] = {{"state", move::state_name(outcome.state)},
                    {"exit_code", to_int(outcome.code)},
                    {"reason", outcome.reason.empty() ? json(nullptr) : json(out.scrub(outcome.reason))}};
    // The predicted result replaces the 0 set at the start: an outcome of ExitCode::refused gives
    // "would_succeed": false and "exit_code": 5 both here and inside "outcome".
    j["would_succeed"] = outcome.code == ExitCode::ok;
    j["exit_code"] = to_int(outcome.code);
  }
  return j;
}

// The command is null when the failure names none. The exit code is fixed, as a usage failure has
// only the one.
json to_json(const UsageFailure& failure, const Output& out) {
  return {{"command", failure.command.empty() ? json(nullptr) : json(failure.command)},
          {"ok", false},
          {"exit_code", to_int(ExitCode::usage)},
          {"error", out.scrub(failure.message)}};
}

// Carries no "ok" key; readers tell it from a finished plan by "error", which a plan does not have
// at its top level.
json to_json(const PlanFailure& failure, const Output& out) {
  return {{"command", "plan"}, {"exit_code", to_int(failure.code)}, {"error", out.scrub(failure.message)}};
}

// "ok" is fixed because failed removals have a type of their own, RemoveFailure; the exit code
// still comes from the report. The key "dry_run" tells a rehearsal from a real removal.
json to_json(const RemoveReport& report) {
  const int exit_code = to_int(report.code);
  return {{"command", "remove-user"},
          {"username", report.username},
          {"ok", true},
          {"exit_code", exit_code},
          {"database", report.database},
          {"dry_run", report.dry_run},
          {"rows", to_json(report.rows)},
          {"other_rows", to_json(report.others)},
          {"elapsed_seconds", seconds(report.elapsed)},
          {"version", BRINDLE_VERSION}};
}

// Shares command, username, ok, exit_code, elapsed_seconds and version with the successful report,
// so a reader can test "ok" first and then look for either "rows" or "error".
json to_json(const RemoveFailure& failure, const Output& out) {
  return {{"command", "remove-user"},
          {"username", failure.username},
          {"ok", false},
          {"exit_code", to_int(failure.code)},
          {"error", out.scrub(failure.message)},
          {"elapsed_seconds", seconds(failure.elapsed)},
          {"version", BRINDLE_VERSION}};
}

// Each result becomes the same object a single move gives, and the names of those that did not end
// in ExitCode::ok are gathered in the order of the results.
json to_json(const BatchReport& report, const Output& out) {
  json results = json::array();
  json failed = json::array();
  for (const auto& r : report.results) {
    results.push_back(to_json(*r, out));
    if (r->code != ExitCode::ok) failed.push_back(r->username);
  }
  // The number of successes is a difference: 10 results with report.failed at 3 give 7.
  // report.failed must therefore agree with the result codes that fill "failed_users", and must
  // not exceed the number of results.
  const std::size_t users = report.results.size();
  return {{"command", report.command},
          {"source", report.source.display},
          {"target", report.target.display},
          {"results", std::move(results)},
          {"summary",
           {{"users", users},
            {"succeeded", users - report.failed},
            {"failed", report.failed},
            {"failed_users", std::move(failed)}}},
          {"exit_code", to_int(report.code)},
          {"elapsed_seconds", seconds(report.elapsed)},
          {"version", BRINDLE_VERSION}};
}

}  // namespace brindle::cli
