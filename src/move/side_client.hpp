// A client that remembers the last error of its own statements and the table
// of the statement that met it, so that an error the library passes up can be
// told to come from the source or the target, and said to be on which table;
// on the target, it can also count the rows the target acknowledges, for the
// progress line. Batches go to the inner client whole, so that a connection
// still sends them together.
#pragma once

#include "move_counts.hpp"
#include "networks_ahead.hpp"
#include "statement_tables.hpp"

#include <brindle/pg.hpp>

#include <optional>
#include <span>
#include <vector>
#include <utility>

namespace brindle::move {

class SideClient final : public pg::Client {
 public:
  explicit SideClient(pg::Client& inner) noexcept : inner_(inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override {
    auto r = co_await inner_.send(op, sql, params);
    if (!r)
      failed(r.error(), sql);
    else if (counts_ != nullptr)
      counts_->sent(sql, op == pg::Operation::execute && pipelined_->in_pipeline(),
                    ahead_ != nullptr && ahead_->answered_ahead());
    co_return r;
  }

  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override {
    auto results = co_await inner_.send_batch(statements);
    // A caller reports a batch's first failure.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) {
        failed(results[i].error(), i < statements.size() ? statements[i].sql : std::string_view());
        break;
      }
    }
    // A batch waits for its answers, and so for everything queued before it.
    if (counts_ != nullptr)
      for (std::size_t i = 0; i < results.size() && i < statements.size(); ++i)
        if (results[i]) counts_->sent(statements[i].sql, false);
    co_return results;
  }

  // Counts into `counts` the rows this client's statements insert; `connection`
  // (the inner client) tells whether a statement was only queued in a pipeline,
  // `ahead` (beneath this client, when given) whether an answer was one sent ahead.
  void count_rows(MoveCounts& counts, const pg::Connection& connection,
                  const NetworksAhead* ahead = nullptr) noexcept {
    counts_ = &counts;
    pipelined_ = &connection;
    ahead_ = ahead;
  }

  // `e` met by a statement sent for this client's caller beneath it (`sql`, when known).
  void met(const pg::Error& e, std::string_view sql = {}) { failed(e, sql); }

  // Whether `e` is the last error this client's statements met.
  bool raised(const pg::Error& e) const noexcept { return last_error_ && *last_error_ == e; }
  // The table of the statement that met the last error ("Channel"); empty
  // when the catalogue has no such statement.
  std::string_view failed_table() const noexcept { return failed_table_; }

 private:
  void failed(const pg::Error& e, std::string_view sql) {
    last_error_ = e;
    failed_table_ = move::failed_table(e, sql);
  }

  pg::Client& inner_;
  std::optional<pg::Error> last_error_;
  std::string_view failed_table_;
  MoveCounts* counts_ = nullptr;
  const pg::Connection* pipelined_ = nullptr;
  const NetworksAhead* ahead_ = nullptr;
};

}  // namespace brindle::move
