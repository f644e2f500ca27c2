#include "pipeline_mode.hpp"

namespace brindle::move {

std::expected<void, SideError> begin_pipelines(pg::Connection& source, pg::Connection& target) {
  if (auto t = target.begin_pipeline(); !t) return std::unexpected(SideError{"target", std::move(t.error())});
  if (auto s = source.begin_pipeline(); !s) return std::unexpected(SideError{"source", std::move(s.error())});
  return {};
}

asio::awaitable<std::expected<void, SideError>> end_pipelines(pg::Connection& source,
                                                              pg::Connection& target) {
  auto t = co_await target.end_pipeline();
  auto s = co_await source.end_pipeline();
  if (!t) co_return std::unexpected(SideError{"target", std::move(t.error())});
  if (!s) co_return std::unexpected(SideError{"source", std::move(s.error())});
  co_return std::expected<void, SideError>{};
}

}  // namespace brindle::move
