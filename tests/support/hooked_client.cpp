/*
 * Logs a statement and numbers it by the log's new length, then either answers with the configured
 * error or forwards it to the wrapped client between the two hooks.
 */
#include "support/hooked_client.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::test {

asio::awaitable<std::expected<pg::Result, pg::Error>> HookedClient::send(pg::Operation op,
                                                                         std::string_view sql,
                                                                         pg::Params params) {
  hooks_->log.push_back(capture(side_, op, sql, params));
  // No suspension since the push, so the length is this statement's own number.
  const int number = hooks_->sent();
  if (hooks_->before) hooks_->before(hooks_->log.back(), number);
  // Tested after `before`, which thus sees the failing statement too; `after` is not called for
  // it.
  if (number == hooks_->fail_at) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::unexpected(hooks_->error);
  }
  auto result = co_await inner_->send(op, sql, params);
  // The log may have grown meanwhile (the other side's decorator), so look the statement up by number.
  if (hooks_->after) hooks_->after(hooks_->log[static_cast<std::size_t>(number - 1)], number, result);
  co_return result;
}

}  // namespace brindle::test
