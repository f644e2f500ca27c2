// A scripted stand-in client for tests; it completes through the awaiting
// coroutine's executor, like a real connection. The decorator that records
// and injects faults around a real client is in hooked_client.hpp.
#pragma once

#include "support/results.hpp"
#include "support/sent.hpp"

#include <brindle/pg.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindle::test {

// Answers every statement with its handler and records it in `log`.
class FakeClient : public pg::Client {
 public:
  using Handler = std::function<std::expected<pg::Result, pg::Error>(const Sent&)>;
  FakeClient(std::string side, Log& log, Handler handler)
      : side_(std::move(side)), log_(&log), handler_(std::move(handler)) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;

 private:
  std::string side_;
  Log* log_;
  Handler handler_;
};

}  // namespace brindle::test
