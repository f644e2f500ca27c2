// The target's client inside a pipelined move: consecutive inserts of one
// table whose insert answers nothing are gathered and sent as one statement
// that inserts the same rows, in the same order, from one array per column.
// The server then runs one statement where it ran one per row, and the
// move's rows cost it about what a COPY of them would. Everything else goes
// through as it comes, after what is gathered; so the statements reach the
// server in the library's order, a run of one table's inserts as one.
#pragma once

#include "migrate/tables.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::move {

// The statement a run of `table`'s inserts is sent as; empty for a table
// whose insert answers with the new row's id ("User", "Network").
std::string_view batched_insert_sql(const migrate::tables::Table& table) noexcept;

class BatchedInserts final : public pg::Client {
 public:
  // `connection` is what `inner` sends on: rows are gathered only while it
  // is in a pipeline, where an insert is answered later anyway.
  BatchedInserts(pg::Client& inner, const pg::Connection& connection) noexcept
      : inner_(inner), connection_(connection) {}

  // While on, the catalogue's inserts are gathered (answered at once, as a
  // pipeline answers them); turned off, every call goes through as it comes.
  void gather(bool on) noexcept { gathering_ = on; }
  // Sends what is gathered, queued behind what the connection has queued; a
  // failure is the inner client's.
  asio::awaitable<std::expected<void, pg::Error>> send_gathered();
  // Drops what is gathered (the move is failing and will be rolled back).
  void discard() noexcept;

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override;

  // A run is sent once its arrays hold this much.
  static constexpr std::size_t gathered_bytes_bound = 4u << 20;

 private:
  // One column's array as the server's binary form has it, its header
  // written when it is sent.
  struct Column {
    std::string bytes;
    bool has_null = false;
  };

  // Whether `params` are what `table`'s insert binds, of the types its
  // columns are bound as; anything else goes through as it is.
  static bool fits(const migrate::tables::Table& table, pg::Params params) noexcept;
  void add(const migrate::tables::Table& table, pg::Params params);

  pg::Client& inner_;
  const pg::Connection& connection_;
  bool gathering_ = false;
  const migrate::tables::Table* table_ = nullptr;  // whose rows are gathered
  std::vector<Column> columns_;                    // one per parameter of its insert
  std::size_t rows_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace brindle::move
