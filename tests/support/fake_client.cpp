#include "support/fake_client.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>

namespace brindle::test {

std::optional<std::int32_t> Sent::int_param(std::size_t i) const {
  if (i >= params.size() || !params[i] || params[i]->size() != 4) return std::nullopt;
  auto v = pg::Codec<std::int32_t>::decode(pg::oid::int4, *params[i]);
  return v ? std::optional(*v) : std::nullopt;
}

Sent capture(std::string side, pg::Operation op, std::string_view sql, pg::Params params) {
  Sent s{std::move(side), op, std::string(sql), {}, {}};
  for (const pg::Param& p : params) {
    s.types.push_back(p.type());
    if (p.is_null())
      s.params.emplace_back(std::nullopt);
    else
      s.params.emplace_back(std::string(p.data(), static_cast<std::size_t>(p.length())));
  }
  return s;
}

asio::awaitable<std::expected<pg::Result, pg::Error>> FakeClient::send(pg::Operation op,
                                                                       std::string_view sql,
                                                                       pg::Params params) {
  log_->push_back(capture(side_, op, sql, params));
  const Sent sent = log_->back();
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return handler_(sent);
}

asio::awaitable<std::expected<pg::Result, pg::Error>> RecordingClient::send(pg::Operation op,
                                                                            std::string_view sql,
                                                                            pg::Params params) {
  log_->push_back(capture(side_, op, sql, params));
  co_return co_await inner_->send(op, sql, params);
}

asio::awaitable<std::expected<pg::Result, pg::Error>> FailingClient::send(pg::Operation op,
                                                                          std::string_view sql,
                                                                          pg::Params params) {
  if (++plan_->sent == plan_->fail_at) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::unexpected(plan_->error);
  }
  co_return co_await inner_->send(op, sql, params);
}

}  // namespace brindle::test
