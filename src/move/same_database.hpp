// Whether a move's two sessions reach one and the same database. A user
// moved from a database to itself would be found "in both, with equal
// copies" and deleted as the end of an interrupted move; the same database
// named twice is refused instead.
#pragma once

#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace brindle::move {

// Takes a transaction-scoped advisory lock of a random key on the source and
// tries the same key on the target: only a session of the same database is
// refused it. Both sessions inside a transaction keep the lock until theirs
// ends (`outside` null); otherwise the probe runs in a read-only transaction
// of its own on each side, under `outside`'s settings (source's, target's).
// Sent ahead on both sides at once, the key goes to exactly one of them on
// one database, and to both on two; to neither (a third session holds it),
// the probe is made again one side after the other with another key.
inline constexpr const char* same_database_text =
    "the source and the target are the same database: moving a user there would delete it";

// The first lock, sent ahead (with the source's BEGIN, and with the
// target's): its key, its statement, and each side's answer once it came.
class LockProbe {
 public:
  LockProbe();
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  const std::string& key() const noexcept { return key_; }
  pg::Statement statement() const;
  void answered(std::expected<pg::Result, pg::Error> r) { answer_ = std::move(r); }
  void target_answered(std::expected<pg::Result, pg::Error> r) { target_answer_ = std::move(r); }
  const std::expected<pg::Result, pg::Error>& answer() const noexcept { return answer_; }
  // None when it was sent on the source only.
  const std::optional<std::expected<pg::Result, pg::Error>>& target_answer() const noexcept {
    return target_answer_;
  }

 private:
  std::string key_;
  std::array<pg::Param, 1> params_;
  std::expected<pg::Result, pg::Error> answer_ = std::unexpected(pg::Error(pg::ErrorKind::usage, "not sent"));
  std::optional<std::expected<pg::Result, pg::Error>> target_answer_;
};

// `sent`: the first lock, already sent inside the transactions.
asio::awaitable<std::expected<bool, SideError>> same_database(pg::Client& source, pg::Client& target,
                                                              const std::pair<Settings, Settings>* outside,
                                                              const LockProbe* sent = nullptr);

}  // namespace brindle::move
