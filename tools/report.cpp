/*
 * Renders the outcome of a move twice from the same MoveResult: print_move writes lines for people
 * and move_json builds a document for programs. Both rest on small helpers that turn a Digest or
 * an Inventory into a phrase or a JSON value, and both take the wording of a failure from
 * state_text. The phrases drop most empty tables, while the JSON keeps their zero counts. No state
 * is kept between calls.
 */
#include "report.hpp"

#include <array>
#include <utility>

namespace brindle::cli {
namespace {

struct Noun {
  std::string_view table;
  std::string_view one;
  std::string_view many;
};

// The order here is the order in which counts lists the tables. A table without an entry never
// shows up in the text, though counts_json still reports it.
constexpr std::array<Noun, 7> nouns = {{
    {table::user, "user row", "user rows"},
    {table::network, "network", "networks"},
    {table::channel, "channel", "channels"},
    {table::read_receipt, "read receipt", "read receipts"},
    {table::delivery_receipt, "delivery receipt", "delivery receipts"},
    {table::subscription, "web push subscription", "web push subscriptions"},
    {table::user_subscription, "web push subscription without a network",
     "web push subscriptions without a network"},
}};

std::string count_of(std::int32_t n, const Noun& noun) {
  return std::to_string(n) + " " + std::string(n == 1 ? noun.one : noun.many);
}

// The tables of `digest` with rows, without the user row, which every
// migration moves; networks always.
template <class RowsOf>
std::string counts(const Digest& digest, RowsOf rows_of) {
  // rows_of supplies the numbers and the digest only decides which tables are considered, so
  // by_design_text can pass a different count for the same tables. With 0 networks, 12 channels
  // and 0 read receipts the result is "0 networks, 12 channels".
  std::string out;
  for (const Noun& noun : nouns) {
    if (noun.table == table::user) continue;
    const bool present = [&] {
      for (const auto& t : digest.tables)
        if (t.table == noun.table) return true;
      return false;
    }();
    if (!present) continue;
    const std::int32_t n = rows_of(noun.table);
    if (n == 0 && noun.table != table::network) continue;
    if (!out.empty()) out += ", ";
    out += count_of(n, noun);
  }
  return out;
}

// These strings are values in the JSON output, so programs may depend on their spelling. The final
// return covers a value that matches no case.
std::string_view state_name(MoveState s) {
  switch (s) {
    case MoveState::unchanged:
      return "unchanged";
    case MoveState::rolled_back:
      return "rolled_back";
    case MoveState::moved:
      return "moved";
    case MoveState::in_both:
      return "in_both";
    case MoveState::left_in_target:
      return "left_in_target";
    case MoveState::moved_differing:
      return "moved_differing";
  }
  return "unknown";
}

std::string mismatch_text(const std::vector<TableMismatch>& mismatches) {
  std::string out;
  for (const auto& m : mismatches) {
    if (!out.empty()) out += ", ";
    out += table_text(m.table) + " (" + std::to_string(m.source_rows) + " rows in the source, " +
           std::to_string(m.target_rows) + " in the target)";
  }
  return out;
}

std::string state_text(const MoveResult& r) {
  const std::string user = quote_name(r.username);
  switch (r.state) {
    case MoveState::unchanged:
      return "nothing was changed";
    case MoveState::rolled_back:
      return "rolled back: neither database changed";
    case MoveState::in_both:
      return "user " + user +
             " now exists in both databases: the target holds the complete copy and the source "
             "still holds the user; remove it from one of them (brindle remove-user)";
    case MoveState::left_in_target:
      // Three cases: without a digest the remains are unknown and the wording stays general; a
      // digest with no user row is reported as holding nothing, whatever its other counts;
      // otherwise the counts are listed.
      if (!r.left_in_target)
        return "nothing was rolled back (--no-transaction): the target keeps the user row and whatever was "
               "copied "
               "before the failure; the source is unchanged and still holds the user";
      if (r.left_in_target->rows(table::user) == 0)
        return "nothing was rolled back (--no-transaction): the target holds nothing of this user; the "
               "source is "
               "unchanged";
      return "nothing was rolled back (--no-transaction): the target keeps user " + user + " with " +
             counts_text(*r.left_in_target) + "; the source is unchanged and still holds the user";
    case MoveState::moved_differing:
      return "nothing could be rolled back (--no-transaction): the user was deleted from the source, and the "
             "target keeps the differing copy";
    // This wording fits failures only. A verified move can carry the same state, which is why
    // callers use state_text only when the exit code is not ok.
    case MoveState::moved:
      return "the user was moved (--no-transaction) but not verified";
  }
  return "";
}

}  // namespace

// Subscriptions without a network are counted under a key of their own but shown under the
// subscription table's name, with a note to tell the two apart.
std::string table_text(std::string_view table) {
  if (table == table::user_subscription) return quote_name(table::subscription) + " (no network)";
  return quote_name(table);
}

std::string counts_text(const Digest& digest) {
  return counts(digest, [&](std::string_view t) { return digest.rows(t); });
}

// A name that is set but empty still counts as a name; only a missing one falls back to the
// address.
std::string network_text(const NetworkInfo& n) {
  return n.name ? quote_name(*n.name) : "(unnamed) " + quote_name(n.addr);
}

std::string by_design_text(const Inventory& inv) {
  if (!inv.reverse()) return "";
  std::string names;
  // kept is an index into networks and is read only once reverse() has held. With three networks
  // and kept at 1, the names listed are those at 0 and 2.
  for (std::size_t i = 0; i < inv.networks.size(); ++i) {
    if (i == *inv.kept) continue;
    if (!names.empty()) names += ", ";
    names += network_text(inv.networks[i]);
  }
  const std::string rows = counts(inv.everything, [&](std::string_view t) { return inv.left_by_design(t); });
  return rows + (names.empty() ? "" : " (other networks: " + names + ")");
}

nlohmann::json counts_json(const Digest& digest) {
  // Starting from an explicit object makes an empty digest give {} instead of null. Unlike
  // counts_text, this includes the user row and tables with zero rows.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& t : digest.tables) j[std::string(t.table)] = t.rows;
  return j;
}

nlohmann::json left_behind_json(const std::vector<LeftBehind>& tables) {
  nlohmann::json j = nlohmann::json::array();
  for (const auto& t : tables) j.push_back({{"table", t.table}, {"rows", t.rows}});
  return j;
}

nlohmann::json networks_json(const Inventory& inv) {
  nlohmann::json j = nlohmann::json::array();
  for (std::size_t i = 0; i < inv.networks.size(); ++i) {
    const NetworkInfo& n = inv.networks[i];
    // Positions count from 1 for the reader, while kept and the array's own indexes count from 0:
    // the network at index 1 has position 2.
    nlohmann::json net = {{"position", i + 1},
                          {"name", n.name ? nlohmann::json(*n.name) : nlohmann::json(nullptr)},
                          {"addr", n.addr},
                          {"enabled", n.enabled}};
    if (inv.reverse()) net["kept"] = i == *inv.kept;
    j.push_back(std::move(net));
  }
  return j;
}

nlohmann::json by_design_json(const Inventory& inv) {
  // A forward migration gives null here, where by_design_text gives an empty string.
  if (!inv.reverse()) return nullptr;
  nlohmann::json rows = nlohmann::json::object();
  for (const auto& t : inv.everything.tables)
    if (t.table != table::user) rows[std::string(t.table)] = inv.left_by_design(t.table);
  nlohmann::json networks = nlohmann::json::array();
  // Positions stay those of the full list, so with three networks and kept at 1 the entries carry
  // positions 1 and 3.
  for (std::size_t i = 0; i < inv.networks.size(); ++i)
    if (i != *inv.kept)
      networks.push_back(
          {{"position", i + 1},
           {"name", inv.networks[i].name ? nlohmann::json(*inv.networks[i].name) : nlohmann::json(nullptr)},
           {"addr", inv.networks[i].addr}});
  return {{"networks", std::move(networks)}, {"rows", std::move(rows)}};
}

void print_move(Output& out, const MoveResult& r) {
  const std::string user = quote_name(r.username);
  if (r.code == ExitCode::ok) {
    // Success requires an inventory, and a reverse migration also requires kept; neither is
    // checked before it is dereferenced.
    const Inventory& inv = *r.inventory;
    std::string line =
        r.reverse ? "reverse-migrated " + user + " keeping network " + network_text(inv.networks[*inv.kept])
                  : "migrated " + user;
    line += ": " + counts_text(inv.moves);
    line += r.verified ? "; verified" : "; not verified";
    if (!r.transaction) line += "; without a transaction";
    if (const std::string left = left_behind_text(inv.left_behind); !left.empty())
      line += "; left behind: " + left;
    if (const std::string design = by_design_text(inv); !design.empty())
      line += "; left behind by design: " + design;
    out.result(line);
    return;
  }
  // A failure takes two lines: first the cause, with any differing tables appended, then what the
  // databases hold now.
  std::string error = user + ": " + r.error;
  if (!r.mismatches.empty()) error += " in " + mismatch_text(r.mismatches);
  out.error(error);
  out.error(user + ": " + state_text(r));
}

nlohmann::json move_json(const Output& out, const MoveResult& r) {
  nlohmann::json j = {
      {"username", r.username},
      {"operation", r.reverse ? "reverse-migrate" : "migrate"},
      {"ok", r.code == ExitCode::ok},
      {"exit_code", to_int(r.code)},
      {"error", r.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(out.scrub(r.error))},
      {"state", state_name(r.state)},
      {"transaction", r.transaction},
      {"verified", r.verified},
  };
  // Left out on success, where the text for a moved user would wrongly say that it was not
  // verified.
  if (r.code != ExitCode::ok) j["state_text"] = out.scrub(state_text(r));
  if (r.inventory) {
    const Inventory& inv = *r.inventory;
    j["rows"] = counts_json(inv.moves);
    j["left_behind"] = left_behind_json(inv.left_behind);
    if (inv.reverse()) {
      // networks_json keeps the inventory's order and drops nothing, so kept indexes its array
      // directly.
      j["kept_network"] = networks_json(inv)[*inv.kept];
      j["left_behind_by_design"] = by_design_json(inv);
    }
  }
  if (!r.mismatches.empty()) {
    nlohmann::json m = nlohmann::json::array();
    for (const auto& x : r.mismatches)
      m.push_back({{"table", x.table}, {"source_rows", x.source_rows}, {"target_rows", x.target_rows}});
    j["mismatches"] = std::move(m);
  }
  // The user row is counted here, whereas state_text names the user separately because counts_text
  // omits that row.
  if (r.left_in_target) j["target_keeps"] = counts_json(*r.left_in_target);
  return j;
}

}  // namespace brindle::cli
