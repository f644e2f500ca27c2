/*
 * Words the results of moves, plans, removals and batches for people. The print functions decide
 * which lines appear and hand them to Output, while the text functions only return strings, so a
 * prediction's reason and a plan's findings can share their wording. Row counts take their numbers
 * from a callable, which lets one layout serve both the rows moved and the rows a reverse
 * migration drops. Several functions dereference optionals on the strength of another field, such
 * as the kept network's index once the inventory says it is a reverse one.
 */
#include "text.hpp"

#include "errors.hpp"
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace brindle::cli {
namespace {

// A table's rows for people, from its name: "ReadReceipt" gives "1 read
// receipt", "3 read receipts"; the network-less part of a table adds
// "without a network".
std::string count_of(std::int32_t n, std::string_view name, bool network_less) {
  std::string noun;
  for (char c : name) {
    // Only A to Z count as capitals, and each one opens a word, so "ABc" would become "a bc".
    if (c >= 'A' && c <= 'Z') {
      if (!noun.empty()) noun += ' ';
      noun += static_cast<char>(c - 'A' + 'a');
    } else {
      noun += c;
    }
  }
  // Zero takes the plural too: "0 read receipts".
  if (n != 1) noun += 's';
  if (network_less) noun += " without a network";
  return std::to_string(n) + " " + noun;
}

// The tables of `digest` with rows, in the order moves write them, without
// the user row, which every migration moves; networks always.
template <class RowsOf>
std::string counts(const Digest& digest, RowsOf rows_of) {
  std::string out;
  for (const move::MovedTable& table : move::moved_tables()) {
    if (table.label == move::user_table) continue;
    // A table the digest does not list is skipped, networks included; the exception for zero rows
    // further down applies only to a listed table.
    const bool present = [&] {
      for (const auto& t : digest.tables)
        if (t.table == table.label) return true;
      return false;
    }();
    if (!present) continue;
    // The number comes from the callable. The digest only tells which tables there are, so its own
    // row counts play no part here.
    const std::int32_t n = rows_of(table.label);
    if (n == 0 && table.label != move::network_table) continue;
    if (!out.empty()) out += ", ";
    out += count_of(n, table.name, table.network_less);
  }
  return out;
}

// With 3 and 2 rows an entry ends in "(3 rows in the source, 2 in the target)". The result carries
// no leading word, as print_move puts " in " before it.
std::string mismatch_text(const std::vector<TableMismatch>& mismatches) {
  std::string out;
  for (const auto& m : mismatches) {
    if (!out.empty()) out += ", ";
    out += table_text(m.table) + " (" + std::to_string(m.source_rows) + " rows in the source, " +
           std::to_string(m.target_rows) + " in the target)";
  }
  return out;
}

}  // namespace

// Gives an empty string for no items, so callers that put a phrase in front test their list first.
std::string join_text(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

// Tells which database holds the user after the move and, where it helps, what to do next. The
// switch has no default, so a compiler that checks switches over enums can point out a state added
// later; without a case it would yield the empty string at the end.
std::string state_text(const MoveResult& r) {
  const std::string user = quote_name(r.username);
  switch (r.state) {
    case MoveState::unchanged: return "nothing was changed";
    case MoveState::rolled_back: return "rolled back: neither database changed";
    case MoveState::in_both:
      return "user " + user +
             " now exists in both databases: the target holds a complete copy (verified before it "
             "committed) and the source still holds the user; run the same command again to finish the move";
    case MoveState::in_both_differing:
      return "user " + user +
             " exists in both databases and the copies differ: nothing was changed; compare them "
             "before removing either";
    case MoveState::target_unknown:
      return "the target could not be reached to find out whether its commit took effect; the source "
             "was rolled back and still holds the user; run the same command again: it finds out and "
             "finishes the move";
    case MoveState::source_unknown:
      return "the target holds a complete copy (committed); the source could not be reached to find out "
             "whether the user was deleted from it; run the same command again: it finds out and "
             "finishes the move";
    case MoveState::interrupted: return "interrupted: nothing was changed";
    case MoveState::finished:
    case MoveState::already_moved: return "";
    case MoveState::left_in_target:
      // Without counts the text cannot say what was copied and stays general. With counts, the
      // user row stands for the whole copy: zero user rows is worded as a target that holds
      // nothing of the user.
      if (!r.left_in_target)
        return "nothing was rolled back (--no-transaction): the target keeps the user row and whatever was "
               "copied "
               "before the failure; the source is unchanged and still holds the user";
      if (r.left_in_target->rows(move::user_table) == 0)
        return "nothing was rolled back (--no-transaction): the target holds nothing of this user; the "
               "source is "
               "unchanged";
      return "nothing was rolled back (--no-transaction): the target keeps user " + user + " with " +
             counts_text(*r.left_in_target) + "; the source is unchanged and still holds the user";
    case MoveState::moved_differing:
      return "nothing could be rolled back (--no-transaction): the user was deleted from the source, and the "
             "target keeps the differing copy";
    case MoveState::moved: return "the user was moved (--no-transaction) but not verified";
  }
  return "";
}

// An exact match with the label of a network-less part comes first, so such a label is shown by
// its table's name and never split at a dot. Otherwise the first dot divides the text, and
// "User.created_at" becomes "User" in quotes followed by .created_at.
std::string table_text(std::string_view table) {
  for (const move::MovedTable& t : move::moved_tables())
    if (t.label == table && t.network_less) return quote_name(t.name) + " (no network)";
  // A carried column, "User.created_at": the table quoted, the column not.
  if (const auto dot = table.find('.'); dot != std::string_view::npos)
    return quote_name(table.substr(0, dot)) + std::string(table.substr(dot));
  return quote_name(table);
}

std::string counts_text(const Digest& digest) {
  return counts(digest, [&](std::string_view t) { return digest.rows(t); });
}

// An unnamed network is told by its address, marked as unnamed so that the address is not taken
// for a name.
std::string network_text(const NetworkInfo& n) {
  return n.name ? quote_name(*n.name) : "(unnamed) " + quote_name(n.addr);
}

// What a reverse migration deletes from the source beyond the network it keeps; empty for a plain
// one. The early return also guards the dereference of `kept`, which is relied on to be set when
// reverse() holds. With networks A, B and C and a kept index of 1, the names listed are A and C.
std::string by_design_text(const Inventory& inv) {
  if (!inv.reverse()) return "";
  std::string names;
  for (std::size_t i = 0; i < inv.networks.size(); ++i) {
    if (i == *inv.kept) continue;
    if (!names.empty()) names += ", ";
    names += network_text(inv.networks[i]);
  }
  // The tables come from the whole inventory but the numbers from left_by_design, so a table with
  // rows is omitted when none of them stay behind by design, networks excepted.
  const std::string rows = counts(inv.everything, [&](std::string_view t) { return inv.left_by_design(t); });
  return rows + (names.empty() ? "" : " (other networks: " + names + ")");
}

// Shows at most two units and drops the rest without rounding: 3725 s gives 3725 / 3600 = 1 h and
// 3725 % 3600 / 60 = 2 min, and the remaining 5 s are not shown.
std::string duration_text(std::chrono::seconds d) {
  const auto s = d.count();
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
}

std::string elapsed_text(std::chrono::milliseconds elapsed) {
  // Hundredths below a minute (59.995 s would round to "60.00 s"); whole seconds from there on.
  if (elapsed < std::chrono::milliseconds(59995))
    return fmt::format("{:.2f} s", static_cast<double>(elapsed.count()) / 1000.0);
  // 59995 ms rounds to 60 s and reads "1 min 0 s". A tie goes to the even second, so 60500 ms
  // gives 60 s and 61500 ms gives 62 s.
  return duration_text(std::chrono::round<std::chrono::seconds>(elapsed));
}

std::string done_in_text(std::chrono::milliseconds elapsed, bool with_version) {
  std::string text = "done in " + elapsed_text(elapsed);
  // BRINDLE_VERSION has to be a string literal, because it is joined to its neighbours at compile
  // time.
  if (with_version) text += " (brindle " BRINDLE_VERSION ")";
  return text;
}

// Reports one user's move: a single result line on success, two error lines on failure. The order
// of the branches matters, since already_moved is recognised by its state alone and needs no
// inventory, while the other successes dereference r.inventory, which must be set whenever the
// code is ok.
void print_move(Output& out, const MoveResult& r, bool with_version) {
  const std::string user = quote_name(r.username);
  const std::string done = "; " + done_in_text(r.elapsed, with_version);
  // Can accompany a success: report_of sets a note for a signal that came too late but leaves the
  // exit code alone.
  if (!r.note.empty()) out.error(user + ": " + r.note);
  if (r.state == MoveState::already_moved) {
    out.result(user + ": already moved, nothing to do (the target holds the user, the source does not)" +
               done);
    return;
  }
  // Asks for the code as well, so a finished state with another code goes on to the error lines.
  if (r.code == ExitCode::ok && r.state == MoveState::finished) {
    std::string line = "finished an interrupted move of " + user +
                       ": the target's copy equals the source's (" + counts_text(r.inventory->moves) +
                       "); deleted the user from the source";
    out.result(line + done);
    return;
  }
  if (r.code == ExitCode::ok) {
    const Inventory& inv = *r.inventory;
    std::string line =
        r.reverse ? "reverse-migrated " + user + " keeping network " + network_text(inv.networks[*inv.kept])
                  : "migrated " + user;
    line += ": " + counts_text(inv.moves);
    line += r.verified ? "; verified" : "; not verified";
    if (!r.transaction) line += "; without a transaction";
    if (r.rewritten_ids > 0) line += "; " + std::to_string(r.rewritten_ids) + " message ids rewritten";
    if (!r.not_carried.empty()) line += "; not carried, one database lacks it: " + join_text(r.not_carried);
    if (!r.filled_by_default.empty())
      line += "; the source lacks, the target's default fills: " + join_text(r.filled_by_default);
    if (const std::string left = left_behind_text(inv.left_behind); !left.empty())
      line += "; left behind: " + left;
    // The text is empty for a plain migration, so this clause appears only for a reverse one.
    if (const std::string design = by_design_text(inv); !design.empty())
      line += "; deleted from the source with the user: " + design;
    out.result(line + done);
    return;
  }
  std::string error = user + ": " + r.error;
  // The tables continue the sentence in r.error, so the text of an error with mismatches must read
  // well before " in ".
  if (!r.mismatches.empty()) error += " in " + mismatch_text(r.mismatches);
  out.error(error);
  out.error(user + ": " + state_text(r));
}

// Gives an empty string for an empty list and equally for one whose entries all have zero rows,
// which callers use as the test for nothing left behind. Table names are added as they come,
// without quoting them again.
std::string left_behind_text(const std::vector<LeftBehind>& tables) {
  std::string out;
  for (const auto& t : tables) {
    if (t.rows == 0) continue;
    if (!out.empty()) out += ", ";
    out += t.table + " " + std::to_string(t.rows);
  }
  return out;
}

namespace {

// Both widths are minimums: a table text longer than 40 characters is not cut but pushes its count
// to the right.
void print_row(Output& out, const std::string& table, std::int32_t rows) {
  out.result(fmt::format("  {:<40}{:>8}", table, rows));
}

// Unlike counts(), this lists the digest's tables in the digest's own order and prints those with
// zero rows too.
void print_rows(Output& out, const Digest& digest, auto rows_of, bool with_user) {
  for (const auto& t : digest.tables)
    if (with_user || t.table != move::user_table) print_row(out, table_text(t.table), rows_of(t.table));
}

}  // namespace

namespace {

std::string schema_version_text(const std::optional<std::int32_t>& version) {
  return version ? "version " + std::to_string(*version) : std::string("no version (no \"Config\")");
}

// soju's schema version of each database, and written columns whose types differ.
void print_schema(Output& out, const PlanReport& report) {
  if (report.schema == nullptr) return;
  std::string line = "soju schema: source " + schema_version_text(report.schema->source_version);
  // The target is named only when one was checked; otherwise its absent version would read as a
  // database that has no version.
  if (report.target != nullptr) line += ", target " + schema_version_text(report.schema->target_version);
  out.result(line);
  if (!report.schema->types.empty()) out.result(type_differences_text(report.schema->types));
}

}  // namespace

// Prints a plan from general to particular: what would run, the schemas, the user, the networks,
// then the rows that move, go by design or are left behind. A null inventory means the source
// lacks the user, so nothing can be counted and the direction comes from report.reverse instead.
// The target check, if there is one, closes either form.
void print_plan(Output& out, const PlanReport& report) {
  const std::string user = quote_name(report.username);
  if (report.inventory == nullptr) {
    out.result(std::string("plan: ") + (report.reverse ? "reverse-migrate " : "migrate ") + user +
               ", reading " + std::string(report.source));
    print_schema(out, report);
    out.result("user " + user + ": not in the source");
    if (report.target != nullptr) print_target_check(out, report);
    return;
  }
  const Inventory& inv = *report.inventory;
  out.result(inv.reverse()
                 ? "plan: reverse-migrate " + user + " keeping network " +
                       network_text(inv.networks[*inv.kept]) + ", reading " + std::string(report.source)
                 : "plan: migrate " + user + ", reading " + std::string(report.source));
  print_schema(out, report);
  out.result(std::string("user ") + quote_name(inv.username) + ": " + (inv.enabled ? "enabled" : "disabled") +
             (inv.admin ? ", admin" : ""));
  out.result(fmt::format("networks ({}, in ascending id):", inv.networks.size()));
  for (std::size_t i = 0; i < inv.networks.size(); ++i) {
    const NetworkInfo& n = inv.networks[i];
    // The index is dereferenced only behind reverse(). It counts from 0 while the list shows i +
    // 1, so a kept index of 1 is printed as "* 2.".
    const bool kept = inv.reverse() && i == *inv.kept;
    out.result(fmt::format("  {} {}. {:<24} {} {}{}", kept ? '*' : ' ', i + 1,
                           n.name ? quote_name(*n.name) : std::string("(unnamed)"), quote_name(n.addr),
                           n.enabled ? "enabled" : "disabled", kept ? " (kept)" : ""));
  }
  out.result(inv.reverse() ? "would move (the kept network only):" : "would move:");
  print_rows(
      out, inv.moves, [&](std::string_view t) { return inv.moves.rows(t); }, true);
  if (inv.reverse()) {
    out.result("deleted from the source with the user (a reverse migration keeps one network):");
    // Passes false to leave out the user row, which belongs to the rows moved and is listed with
    // them above.
    print_rows(
        out, inv.everything, [&](std::string_view t) { return inv.left_by_design(t); }, false);
  }
  const std::string left = left_behind_text(inv.left_behind);
  if (left.empty()) {
    out.result("left behind: nothing");
  } else {
    out.result("left behind (deleted with the user from the source):");
    // Skips zero entries just as left_behind_text did for the test above, so the heading is
    // followed by at least one row.
    for (const auto& t : inv.left_behind)
      if (t.rows > 0) print_row(out, t.table, t.rows);
    // The report does not carry whether the option was given, so this states the rule and leaves
    // the verdict to the target check.
    out.result(std::string(inv.reverse() ? "reverse-migrate" : "migrate") +
               " refuses while rows would be left behind, unless given --allow-left-behind");
  }
  if (report.target != nullptr) print_target_check(out, report);
}

// With next_id 5, rows 3 and taken 2 it says that 2 of the 3 ids from 5 are there already.
std::string sequence_behind_text(const move::SequenceBehind& b) {
  return fmt::format(
      "the target's sequence {} is behind the ids of {}: {} of the {} ids from {} a move would "
      "take are there already",
      b.sequence, b.table, b.taken, b.rows, b.next_id);
}

// Brings its own "target: " prefix, so predict and print_target_check use it unchanged.
std::string unkept_ids_text(const std::vector<std::string>& ids) {
  return "target: soju message ids the move could not keep as they mean, so it writes nothing: " +
         join_text(ids);
}

// The three cases are the states predict returns with code ok. The rest is worded as a failure, so
// a new successful state needs a case of its own here.
std::string outcome_text(const Prediction& check) {
  switch (check.state) {
    case MoveState::moved: return "a move would succeed";
    case MoveState::finished:
      return "a move would finish an interrupted move: the target's copy equals the source's, so it would "
             "delete the user from the source";
    case MoveState::already_moved: return "a move would find the user already moved: nothing to do";
    default: break;
  }
  return fmt::format("a move would fail (exit {}): {}", to_int(check.code), check.reason);
}

// Lists what was found in the target and ends with the verdict. Needs both report.target and
// report.outcome, which plan_report sets together.
void print_target_check(Output& out, const PlanReport& report) {
  const move::TargetCheck& check = *report.target;
  const std::string user = quote_name(report.username);
  out.result("target: " + std::string(report.target_display));
  out.result("servers: source PostgreSQL " + check.source_version + ", target PostgreSQL " +
             check.target_version);
  // The order carries meaning: an unreadable copy is sorted out before `differing` is looked at,
  // because an empty list means equality only for a copy that was read.
  if (!check.in_source)
    out.result("user " + user + (check.in_target ? ": only in the target" : ": in neither database"));
  else if (!check.in_target)
    out.result("user " + user + ": not in the target");
  else if (check.copy_error)
    out.result("user " + user +
               ": in the target too; its copy could not be read: " + error_text(*check.copy_error));
  else if (check.differing.empty())
    out.result("user " + user + ": in the target too, its copy equal to the source's");
  else {
    std::string tables;
    for (std::string_view t : check.differing) tables += (tables.empty() ? "" : ", ") + table_text(t);
    out.result("user " + user + ": in the target too, its copy differing in " + tables);
  }
  // From here on each finding gets its own line, whether or not it decides the outcome. Columns
  // not carried or filled by a default, for instance, are shown here but never make predict fail.
  if (!check.lacking.empty()) out.result("the target lacks, and a move writes: " + join_text(check.lacking));
  if (!check.not_carried.empty())
    out.result("not carried, one database lacks it: " + join_text(check.not_carried));
  if (!check.filled_by_default.empty())
    out.result("the source lacks, the target's default fills: " + join_text(check.filled_by_default));
  if (!check.required.empty())
    out.result("the target requires, and a move does not write: " + join_text(check.required));
  if (!check.refused_values.empty())
    out.result("values the target's columns refuse: " + join_text(check.refused_values));
  if (!check.unknown_labels.empty()) {
    std::vector<std::string> labels;
    for (const auto& l : check.unknown_labels)
      labels.push_back(
          fmt::format("{} '{}' ({} {})", l.column, l.label, l.rows, l.rows == 1 ? "row" : "rows"));
    out.result("labels the target's enumerated types lack: " + join_text(labels));
  }
  for (const auto& c : check.collisions)
    out.result(fmt::format("already in the target by its unique index {}: {} {} {}", c.index, c.columns,
                           c.rows, c.rows == 1 ? "row" : "rows"));
  for (const auto& b : check.sequences_behind) out.result(sequence_behind_text(b));
  if (!check.unkept_ids.empty()) out.result(unkept_ids_text(check.unkept_ids));
  // Refusals of both servers are shown, although for a user already in the target predict weighs
  // only the source's.
  if (!check.refusals.empty()) {
    std::vector<std::string> refused;
    for (const auto& r : check.refusals)
      refused.push_back(std::string(move::side_name(r.side)) + ": " + r.what);
    out.result("the servers would refuse: " + join_text(refused));
  }
  out.result(outcome_text(*report.outcome));
}

// A dry run and a real removal share this line, and only its opening verb tells them apart.
void print_removal(Output& out, const RemoveReport& report) {
  std::string line = std::string(report.dry_run ? "would remove user " : "removed user ") +
                     quote_name(report.username) + " from " + std::string(report.database) + ": " +
                     counts_text(report.rows);
  if (const std::string other = left_behind_text(report.others); !other.empty())
    line += "; with it: " + other;
  out.result(line + "; " + done_in_text(report.elapsed, true));
}

// Dereferences each result, so it must run only after the whole batch has its results set.
// Migrated is the difference: 5 users with 2 failed gives 3.
void print_summary(Output& out, const BatchReport& report) {
  const std::size_t users = report.results.size();
  std::string line =
      fmt::format("summary: {} users, {} migrated, {} failed", users, users - report.failed, report.failed);
  if (report.failed > 0) {
    std::string failed_names;
    // The names are picked by exit code while the number comes from report.failed, so the two
    // agree only if `failed` counts exactly the results whose code is not ok.
    for (const auto& r : report.results)
      if (r->code != ExitCode::ok)
        failed_names += (failed_names.empty() ? "" : ", ") + quote_name(r->username);
    line += " (" + failed_names + ")";
  }
  out.result(line + "; " + done_in_text(report.elapsed, true));
}

}  // namespace brindle::cli
