// Independent reads of several parts of a move gathered into one batch, so
// that a side's reads cost it one round trip. Each part adds its statements
// and takes its answers back by the positions it was given.
#pragma once

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <string_view>
#include <vector>

namespace brindle::move {

class ReadBatch {
 public:
  // `in_transaction`: the client's statements run inside a transaction, which
  // a failed read would end for all that follow it.
  explicit ReadBatch(bool in_transaction) noexcept : in_transaction_(in_transaction) {}

  // A statement's text and parameters are borrowed until the batch is sent.
  std::size_t add(pg::Statement s);
  // The parameters kept by the batch; the text borrowed.
  std::size_t add(pg::Operation op, std::string_view sql, std::vector<pg::Param> params);
  // A read whose failure is only its own answer: in a transaction it runs in
  // a savepoint that is rolled back behind it, so that what follows it still
  // runs; outside one each statement is a transaction of its own.
  std::size_t add_guarded(pg::Statement s);

  // Sent once: a batch that has its answers (sent, or taken from another
  // batch) is not sent again.
  asio::awaitable<void> send(pg::Client& client);
  // Or sent as part of another batch: its statements appended to `batch`,
  // and its answers taken from `answers`, the first of them at `from`.
  void append_to(std::vector<pg::Statement>& batch) const;
  void take_answers(std::vector<std::expected<pg::Result, pg::Error>>& answers, std::size_t from);
  // The answer of the statement added at `at`, once sent.
  std::expected<pg::Result, pg::Error>& answer(std::size_t at);

 private:
  bool in_transaction_;
  std::deque<std::vector<pg::Param>> params_;  // stable: statements view them
  std::vector<pg::Statement> statements_;
  std::vector<std::expected<pg::Result, pg::Error>> answers_;
  bool answered_ = false;
};

}  // namespace brindle::move
