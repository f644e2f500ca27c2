// The transactions a move wraps around a library operation.
//
// The source runs at REPEATABLE READ, so the checks, the digest and the
// library's reads all see one snapshot, and the final deletion fails rather
// than remove a user row that changed meanwhile. Commits go target first,
// then source: a failure before the source's commit leaves the user where it
// was, never nowhere.
#pragma once

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>

namespace brindle::move {

// An error of one of the two connections.
struct SideError {
  std::string_view side;  // "source" or "target"
  pg::Error error;
};

asio::awaitable<std::expected<void, SideError>> begin_both(pg::Client& source, pg::Client& target);

// A plain transaction on one database (remove-user).
asio::awaitable<std::expected<void, pg::Error>> begin(pg::Client& client);

// A read-only snapshot, for reading only (plan).
asio::awaitable<std::expected<void, pg::Error>> begin_read_only(pg::Client& client);

// Rolls back what is open. Errors are ignored: a connection that broke has
// already rolled back on the server.
asio::awaitable<void> rollback(pg::Client& client);
asio::awaitable<void> rollback_both(pg::Client& source, pg::Client& target);

// Commits the target, then the source. When the target's commit fails, the
// source is rolled back and side is "target"; when only the source's commit
// fails, side is "source" and the target's commit stands.
asio::awaitable<std::expected<void, SideError>> commit_target_then_source(pg::Client& source,
                                                                          pg::Client& target);

// Commits one transaction; a transaction the server rolled back instead is an error.
asio::awaitable<std::expected<void, pg::Error>> commit(pg::Client& client);

}  // namespace brindle::move
