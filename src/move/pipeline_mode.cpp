#include "pipeline_mode.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <tuple>

namespace brindle::move {

std::expected<void, SideError> begin_pipeline_of(pg::Connection& connection, std::string_view side) {
  // Inside the move's transactions, which the pipelines do not end.
  if (auto b = connection.begin_pipeline(pg::PipelineOptions{.inside_transaction = true}); !b)
    return std::unexpected(SideError{side, std::move(b.error())});
  return {};
}

std::expected<void, SideError> begin_pipelines(pg::Connection& source, pg::Connection& target) {
  if (auto t = begin_pipeline_of(target, "target"); !t) return t;
  return begin_pipeline_of(source, "source");
}

asio::awaitable<std::expected<void, SideError>> end_pipeline_of(pg::Connection& connection,
                                                                std::string_view side) {
  if (auto e = co_await connection.end_pipeline(); !e)
    co_return std::unexpected(SideError{side, std::move(e.error())});
  co_return std::expected<void, SideError>{};
}

asio::awaitable<std::expected<void, SideError>> end_pipelines(pg::Connection& source,
                                                              pg::Connection& target) {
  // Both at once: nothing commits here, and a failure on either rolls back
  // both. One whose pipeline has ended already is left as it is.
  auto end = [](pg::Connection& c) -> asio::awaitable<std::expected<void, pg::Error>> {
    if (!c.in_pipeline()) co_return std::expected<void, pg::Error>{};
    co_return co_await c.end_pipeline();
  };
  using namespace asio::experimental::awaitable_operators;
  auto ended = co_await (end(target) && end(source));
  auto& t = std::get<0>(ended);
  auto& s = std::get<1>(ended);
  if (!t) co_return std::unexpected(SideError{"target", std::move(t.error())});
  if (!s) co_return std::unexpected(SideError{"source", std::move(s.error())});
  co_return std::expected<void, SideError>{};
}

}  // namespace brindle::move
