// A client decorator that records how each statement reached the client it
// forwards to: alone, or in a batch of how many.
#pragma once

#include <brindle/pg.hpp>

#include <cstddef>
#include <span>
#include <vector>

namespace brindle::test {

class BatchRecorder final : public pg::Client {
 public:
  explicit BatchRecorder(pg::Client& inner) : inner_(inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override {
    ++alone;
    co_return co_await inner_.send(op, sql, params);
  }
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override {
    batches.push_back(statements.size());
    co_return co_await inner_.send_batch(statements);
  }
  void clear() {
    alone = 0;
    batches.clear();
  }

  std::size_t alone = 0;             // statements sent alone
  std::vector<std::size_t> batches;  // the size of each batch

 private:
  pg::Client& inner_;
};

}  // namespace brindle::test
