/*
 * Keeps running row counts for one user's move. The constructor fixes the list of tables, a plan
 * sets their totals, acknowledgements add to them, and the sums are worked out afresh on each
 * call.
 */
#include "move_counts.hpp"

#include <utility>

namespace brindle::cli {

MoveCounts::MoveCounts(std::string username) : username_(std::move(username)) {
  // In the order moves write them.
  for (const move::MovedTable& t : move::moved_tables()) tables_.push_back({t.label});
}

void MoveCounts::on(const move::ProgressEvent& event) {
  switch (event.kind) {
    case move::ProgressEvent::Kind::planned: planned(*event.moves); break;
    case move::ProgressEvent::Kind::rows: acknowledged(event.table, event.rows); break;
    case move::ProgressEvent::Kind::committing: break;
    case move::ProgressEvent::Kind::phase: phase_ = event.phase; break;
  }
}

void MoveCounts::planned(const move::Digest& moves) {
  // Assigned, not added: a second plan replaces the totals and leaves the done counts alone.
  for (Table& t : tables_) t.total = moves.rows(t.name);
  planned_ = true;
}

void MoveCounts::acknowledged(std::string_view table, std::int64_t rows) {
  // `rows` is an increment: 200 and then 50 give 250. A name not in the list changes nothing.
  for (Table& t : tables_)
    if (t.name == table) t.done += rows;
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
