// The names the public header gives: the tables a move writes, derived from
// the catalogue and the carried tables; states and sides.
#include "migrate/carried_tables.hpp"
#include "migrate/tables.hpp"

#include <brindle/move.hpp>

#include <array>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
namespace carried = migrate::carried;

// Sized from both lists, so a table added to either appears here without an edit. The second loop
// writes from tables::all.size() on, right behind the first loop's last entry, and leaves no
// default-filled slot between them.
constexpr std::array<MovedTable, tables::all.size() + carried::tables.size()> make_moved_tables() {
  std::array<MovedTable, tables::all.size() + carried::tables.size()> out{};
  for (std::size_t i = 0; i < tables::all.size(); ++i)
    out[i] = {tables::all[i]->name, tables::all[i]->label, tables::all[i]->network_less, false};
  for (std::size_t i = 0; i < carried::tables.size(); ++i)
    out[tables::all.size() + i] = {carried::tables[i]->name, carried::tables[i]->name, false, true};
  return out;
}

// Evaluated at compile time, so the table exists before any static initialiser could ask for it
// and needs no locking.
constexpr auto all_moved_tables = make_moved_tables();

// Ties the header's two label constants to the catalogue entries they stand for; a mismatch fails
// to compile rather than at run time.
static_assert(tables::user.label == user_table && tables::network.label == network_table);

}  // namespace

std::span<const MovedTable> moved_tables() noexcept { return all_moved_tables; }

// The views refer to string literals and stay valid for the whole run. A value matching no case,
// such as an integer cast to the enum, leaves the switch and gets "unknown" rather than undefined
// behaviour.
std::string_view state_name(MoveState s) noexcept {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // state added without a name.
  switch (s) {
    case MoveState::unchanged: return "unchanged";
    case MoveState::rolled_back: return "rolled_back";
    case MoveState::moved: return "moved";
    case MoveState::in_both: return "in_both";
    case MoveState::left_in_target: return "left_in_target";
    case MoveState::moved_differing: return "moved_differing";
    case MoveState::finished: return "finished";
    case MoveState::already_moved: return "already_moved";
    case MoveState::in_both_differing: return "in_both_differing";
    case MoveState::target_unknown: return "target_unknown";
    case MoveState::source_unknown: return "source_unknown";
    case MoveState::interrupted: return "interrupted";
  }
  return "unknown";
}

// Every listed phase returns from inside the switch; only a value outside them reaches the final
// return.
std::string_view phase_name(ProgressEvent::Phase phase) noexcept {
  switch (phase) {
    case ProgressEvent::Phase::reading: return "reading";
    case ProgressEvent::Phase::copying: return "copying";
    case ProgressEvent::Phase::history: return "history";
    case ProgressEvent::Phase::verifying: return "verifying";
    case ProgressEvent::Phase::committing: return "committing";
  }
  return "";
}

std::string_view side_name(Side side) noexcept {
  switch (side) {
    case Side::source: return "source";
    case Side::target: return "target";
    // Named explicitly so the switch covers the enumerator; it shares the return below with values
    // outside the enum.
    case Side::none: break;
  }
  return "";
}

}  // namespace brindle::move
