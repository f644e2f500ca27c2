/*
 * Collects statements in one list, has them answered in one round trip and hands each answer back
 * by the position its add returned. The answers arrive either through send, or through append_to
 * followed by take_answers when the statements travel in a larger batch. Positions index
 * statements and answers alike, so both lists must keep one order.
 */
#include "read_batch.hpp"

#include <string_view>

namespace brindle::move {
namespace {

constexpr std::string_view savepoint_sql = "SAVEPOINT brindle_guarded_read";
constexpr std::string_view roll_back_sql = "ROLLBACK TO SAVEPOINT brindle_guarded_read";
constexpr std::string_view release_sql = "RELEASE SAVEPOINT brindle_guarded_read";

}  // namespace

std::size_t ReadBatch::add(pg::Statement s) {
  statements_.push_back(s);
  return statements_.size() - 1;
}

std::size_t ReadBatch::add(pg::Operation op, std::string_view sql, std::vector<pg::Param> params) {
  const std::vector<pg::Param>& kept = params_.emplace_back(std::move(params));
  return add({op, sql, kept});
}

// In a transaction this adds four statements and returns the position of the read itself, not of
// the savepoint. Two guarded reads in an empty batch get positions 1 and 5, so callers must keep
// the returned numbers, not count their calls.
std::size_t ReadBatch::add_guarded(pg::Statement s) {
  if (!in_transaction_) return add(s);
  add({pg::Operation::execute, savepoint_sql});
  const std::size_t at = add(s);
  add({pg::Operation::execute, roll_back_sql});
  add({pg::Operation::execute, release_sql});
  return at;
}

asio::awaitable<void> ReadBatch::send(pg::Client& client) {
  if (answered_) co_return;
  // Set before the wait, so a second call returns at once even while the first is still in flight.
  answered_ = true;
  if (!statements_.empty()) answers_ = co_await client.batch(statements_);
}

void ReadBatch::append_to(std::vector<pg::Statement>& batch) const {
  batch.insert(batch.end(), statements_.begin(), statements_.end());
}

// Moves out at most as many answers as there are statements, beginning at `from`, and leaves the
// rest of `answers` to its other owners.
void ReadBatch::take_answers(std::vector<std::expected<pg::Result, pg::Error>>& answers, std::size_t from) {
  answers_.clear();
  answered_ = true;
  for (std::size_t i = from; i < answers.size() && answers_.size() < statements_.size(); ++i)
    answers_.push_back(std::move(answers[i]));
}

// Missing answers are filled in as usage errors: with two answers held, asking for position 4
// appends three. That growth can move the list, so a reference from an earlier call may not
// outlast it.
std::expected<pg::Result, pg::Error>& ReadBatch::answer(std::size_t at) {
  while (answers_.size() <= at)
    answers_.emplace_back(std::unexpected(pg::Error(pg::ErrorKind::usage, "a batch came back short")));
  return answers_[at];
}

}  // namespace brindle::move
