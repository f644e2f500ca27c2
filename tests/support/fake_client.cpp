/*
 * Logs each statement, then passes once through the awaiting coroutine's executor before the
 * handler runs, so a send never completes inline.
 */
#include "support/fake_client.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::test {

asio::awaitable<std::expected<pg::Result, pg::Error>> FakeClient::send(pg::Operation op, std::string_view sql,
                                                                       pg::Params params) {
  log_->push_back(capture(side_, op, sql, params));
  // A copy, since other sends may append to the shared log during the suspension.
  const Sent sent = log_->back();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return handler_(sent);
}

}  // namespace brindle::test
