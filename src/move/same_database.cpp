#include "same_database.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace brindle::move {
namespace {

constexpr std::string_view try_lock_sql =
    "SELECT pg_catalog.pg_try_advisory_xact_lock($1::pg_catalog.text::pg_catalog.int8) AS got";

asio::awaitable<std::expected<bool, pg::Error>> try_lock(pg::Client& client, const std::string& key) {
  const std::array<pg::Param, 1> params = {pg::param(key)};
  auto r = co_await client.query_one(try_lock_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto got = (*r)[0].get<bool>("got");
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return *got;
}

asio::awaitable<std::expected<bool, SideError>> probe(pg::Client& source, pg::Client& target) {
  std::random_device seed;
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  // A key another session holds on the source is passed over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string key = std::to_string(static_cast<std::int64_t>(random()));
    auto held = co_await try_lock(source, key);
    if (!held) co_return std::unexpected(SideError{"source", std::move(held.error())});
    if (!*held) continue;
    auto also = co_await try_lock(target, key);
    if (!also) co_return std::unexpected(SideError{"target", std::move(also.error())});
    co_return !*also;
  }
  co_return false;
}

}  // namespace

asio::awaitable<std::expected<bool, SideError>> same_database(pg::Client& source, pg::Client& target,
                                                              const std::pair<Settings, Settings>* outside) {
  if (outside == nullptr) co_return co_await probe(source, target);
  if (auto b = co_await begin_read_only(source, outside->first); !b)
    co_return std::unexpected(SideError{"source", std::move(b.error())});
  if (auto b = co_await begin_read_only(target, outside->second); !b) {
    co_await rollback(source);
    co_return std::unexpected(SideError{"target", std::move(b.error())});
  }
  auto same = co_await probe(source, target);
  co_await rollback_both(source, target);
  co_return same;
}

}  // namespace brindle::move
