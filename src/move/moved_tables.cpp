// The tables a move writes, as the public header describes them, derived
// from the catalogue and the carried tables.
#include "migrate/carried_tables.hpp"
#include "migrate/tables.hpp"

#include <brindle/move.hpp>

#include <array>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
namespace carried = migrate::carried;

// The catalogue's tables come first and the carried ones follow: with 4 and 2 tables, the carried
// ones land at indexes 4 and 5. A carried table has no label of its own here, so its name serves
// as both.
constexpr std::array<MovedTable, tables::all.size() + carried::tables.size()> make_moved_tables() {
  std::array<MovedTable, tables::all.size() + carried::tables.size()> out{};
  for (std::size_t i = 0; i < tables::all.size(); ++i)
    out[i] = {tables::all[i]->name, tables::all[i]->label, tables::all[i]->network_less, false};
  for (std::size_t i = 0; i < carried::tables.size(); ++i)
    out[tables::all.size() + i] = {carried::tables[i]->name, carried::tables[i]->name, false, true};
  return out;
}

constexpr auto all_moved_tables = make_moved_tables();

// The public header spells these two labels out itself, so a catalogue label that changes without
// it stops the build.
static_assert(tables::user.label == user_table && tables::network.label == network_table);

}  // namespace

// The span points at a constant with static storage, so callers may keep it.
std::span<const MovedTable> moved_tables() noexcept { return all_moved_tables; }

std::string_view side_name(Side side) noexcept {
  switch (side) {
    case Side::source: return "source";
    case Side::target: return "target";
    case Side::none: break;
  }
  return "";
}

}  // namespace brindle::move
