#include "move_counts.hpp"

#include <utility>

namespace brindle::cli {

namespace tables = migrate::tables;
namespace carried = migrate::carried;

MoveCounts::MoveCounts(std::string username) : username_(std::move(username)) {
  // The library's tables first, as the catalogue lists them, then the carried ones.
  for (std::size_t i = 0; i < tables::all.size(); ++i) tables_[i].name = tables::all[i]->label;
  for (std::size_t i = 0; i < carried::tables.size(); ++i)
    tables_[tables::all.size() + i].name = carried::tables[i]->name;
}

void MoveCounts::planned(const migrate::Digest& moves) noexcept {
  for (Table& t : tables_) t.total = moves.rows(t.name);
  planned_ = true;
}

void MoveCounts::sent(std::string_view sql, bool queued) noexcept {
  if (!queued) answered();
  for (std::size_t i = 0; i < tables::all.size(); ++i) {
    if (sql != tables::all[i]->insert_sql) continue;
    ++(queued ? tables_[i].queued : tables_[i].done);
    return;
  }
}

void MoveCounts::answered() noexcept {
  for (Table& t : tables_) t.done += std::exchange(t.queued, 0);
}

void MoveCounts::streamed(std::string_view table, std::uint64_t rows) noexcept {
  for (Table& t : tables_)
    if (t.name == table) t.done += static_cast<std::int64_t>(rows);
}

std::int64_t MoveCounts::done() const noexcept {
  std::int64_t n = 0;
  for (const Table& t : tables_) n += t.done;
  return n;
}

std::int64_t MoveCounts::total() const noexcept {
  std::int64_t n = 0;
  for (const Table& t : tables_) n += t.total;
  return n;
}

}  // namespace brindle::cli
