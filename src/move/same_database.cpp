/*
 * Finds out whether two sessions reach one database by trying the same advisory lock on both. Such
 * locks belong to a single database, so a key taken by one session is refused to the other only
 * there. The probe can start from answers already collected in a LockProbe and otherwise asks the
 * source first, then the target. It runs in the caller's transactions or in a read-only pair
 * opened for it, and errors name the side they came from.
 */
#include "same_database.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace brindle::move {
namespace {

// The try form answers at once with true or false instead of waiting for the holder. The key
// travels as text and is cast on the server.
constexpr std::string_view try_lock_sql =
    "SELECT pg_catalog.pg_try_advisory_xact_lock($1::pg_catalog.text::pg_catalog.int8) AS got";

std::expected<bool, pg::Error> got_lock(const std::expected<pg::Result, pg::Error>& r) {
  if (!r) return std::unexpected(r.error());
  return (*r)[0].get<bool>("got");
}

asio::awaitable<std::expected<bool, pg::Error>> try_lock(pg::Client& client, const std::string& key) {
  const std::array<pg::Param, 1> params = {pg::param(key)};
  auto r = co_await client.query_one(try_lock_sql, params);
  co_return got_lock(r);
}

// Each thread seeds its own generator once from two draws, so no locking is needed. The cast to
// signed fits the range of int8: a draw of 2^64-1 becomes "-1".
std::string random_key() {
  thread_local std::mt19937_64 random = [] {
    std::random_device seed;
    return std::mt19937_64((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  }();
  return std::to_string(static_cast<std::int64_t>(random()));
}

asio::awaitable<std::expected<bool, SideError>> probe(pg::Client& source, pg::Client& target,
                                                      const LockProbe* sent) {
  // A key another session holds on the source is passed over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const bool ahead = attempt == 0 && sent != nullptr;
    const std::string key = ahead ? sent->key() : random_key();
    std::expected<bool, pg::Error> held = false;
    if (ahead)
      held = got_lock(sent->answer());
    else
      held = co_await try_lock(source, key);
    if (!held) co_return std::unexpected(SideError{"source", std::move(held.error())});
    // With both answers in hand, true and false in either order mean one database, and two trues
    // mean two. Two falses decide nothing, so the loop goes on with a fresh key. If only the
    // source was sent the lock, its answer is used below and the target is asked now.
    if (ahead && sent->target_answer()) {
      auto also = got_lock(*sent->target_answer());
      if (!also) co_return std::unexpected(SideError{"target", std::move(also.error())});
      // Exactly one of them got it, either way round: one database.
      if (*held || *also) co_return *held != *also;
      continue;
    }
    if (!*held) continue;
    auto also = co_await try_lock(target, key);
    if (!also) co_return std::unexpected(SideError{"target", std::move(also.error())});
    co_return !*also;
  }
  co_return false;
}

}  // namespace

// The parameter is built from key_, so key_ must stay declared before params_.
LockProbe::LockProbe() : key_(random_key()), params_{pg::param(key_)} {}

pg::Statement LockProbe::statement() const { return {pg::Operation::query_one, try_lock_sql, params_}; }

asio::awaitable<std::expected<bool, SideError>> same_database(pg::Client& source, pg::Client& target,
                                                              const std::pair<Settings, Settings>* outside,
                                                              const LockProbe* sent) {
  if (outside == nullptr) co_return co_await probe(source, target, sent);
  if (auto b = co_await begin_read_only(source, outside->first); !b)
    co_return std::unexpected(SideError{"source", std::move(b.error())});
  if (auto b = co_await begin_read_only(target, outside->second); !b) {
    // The source's transaction is already open here and must not be left behind when the target
    // cannot begin.
    co_await rollback(source);
    co_return std::unexpected(SideError{"target", std::move(b.error())});
  }
  // An answer sent ahead is not used here, because these transactions have only just begun. The
  // rollback follows even a failed probe and releases the locks it took.
  auto same = co_await probe(source, target, nullptr);
  co_await rollback_both(source, target);
  co_return same;
}

}  // namespace brindle::move
