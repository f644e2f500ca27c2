// Whether a move's two sessions reach one and the same database. A user
// moved from a database to itself would be found "in both, with equal
// copies" and deleted as the end of an interrupted move; the same database
// named twice is refused instead.
#pragma once

#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <utility>

namespace brindle::move {

// Takes a transaction-scoped advisory lock of a random key on the source and
// tries the same key on the target: only a session of the same database is
// refused it. Both sessions inside a transaction (`in_transactions`) keep
// the lock until theirs ends (`outside` null); otherwise the probe runs in
// a read-only transaction of its own on each side, under `outside`'s
// settings (source's, target's).
inline constexpr const char* same_database_text =
    "the source and the target are the same database: moving a user there would delete it";

asio::awaitable<std::expected<bool, SideError>> same_database(pg::Client& source, pg::Client& target,
                                                              const std::pair<Settings, Settings>* outside);

}  // namespace brindle::move
