/*
 * Logs each statement, numbers it by its place in the shared log, runs the optional hook and
 * forwards the statement to the inner client.
 */
#include "support/intercept.hpp"

namespace brindle::test {

asio::awaitable<std::expected<pg::Result, pg::Error>> InterceptingClient::send(pg::Operation op,
                                                                               std::string_view sql,
                                                                               pg::Params params) {
  shared_->log.push_back(capture(side_, op, sql, params));
  // Taken after the push, so numbers start at 1.
  const int number = static_cast<int>(shared_->log.size());
  if (shared_->before) shared_->before(shared_->log.back(), number);
  co_return co_await inner_->send(op, sql, params);
}

}  // namespace brindle::test
