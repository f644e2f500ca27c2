/*
 * Keeps each table's planned, queued and acknowledged rows; waiting inserts, drained queues and
 * COPY all raise the done count through acknowledged(), which also sends the progress event.
 */
#include "move_counts.hpp"

#include <utility>

namespace brindle::move {

namespace tables = migrate::tables;
namespace carried = migrate::carried;

MoveCounts::MoveCounts(std::string username, ProgressHandler progress)
    : username_(std::move(username)), progress_(std::move(progress)) {
  // The library's tables first, as the catalogue lists them, then the carried ones.
  for (std::size_t i = 0; i < tables::all.size(); ++i) tables_[i].name = tables::all[i]->label;
  // The carried tables must stay behind the library's, as sent() uses an index into tables::all
  // for tables_ too.
  for (std::size_t i = 0; i < carried::tables.size(); ++i)
    tables_[tables::all.size() + i].name = carried::tables[i]->name;
}

void MoveCounts::planned(const migrate::Digest& moves) {
  for (Table& t : tables_) t.total = moves.rows(t.name);
  planned_ = true;
  if (progress_) progress_({.kind = ProgressEvent::Kind::planned, .moves = &moves});
}

void MoveCounts::acknowledged(Table& t, std::int64_t rows) {
  // answered() passes every table through here, so one with nothing queued sends no event.
  if (rows == 0) return;
  t.done += rows;
  if (progress_) progress_({.kind = ProgressEvent::Kind::rows, .table = t.name, .rows = rows});
}

void MoveCounts::sent(std::string_view sql, bool queued, bool ahead) {
  // Two queued inserts into one table, then a waiting one, give an event of 2 rows and then one of
  // 1.
  if (!queued && !ahead) answered();
  for (std::size_t i = 0; i < tables::all.size(); ++i) {
    if (sql != tables::all[i]->insert_sql) continue;
    if (queued)
      ++tables_[i].queued;
    else
      acknowledged(tables_[i], 1);
    return;
  }
}

void MoveCounts::answered() {
  // The exchange zeroes the queue before reporting it, so a repeated call counts nothing twice.
  for (Table& t : tables_) acknowledged(t, std::exchange(t.queued, 0));
}

void MoveCounts::streamed(std::string_view table, std::uint64_t rows) {
  for (Table& t : tables_)
    if (t.name == table) acknowledged(t, static_cast<std::int64_t>(rows));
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

}  // namespace brindle::move
