// brindle::migrate — moves one bouncer user between two soju databases.
//
// Every operation borrows its clients and its string arguments until the
// awaited call completes, runs on the awaiting coroutine, sends at most one
// statement at a time, opens no transaction and keeps no state between calls.
// Each statement takes effect on its own: a failure part-way leaves what was
// already written in the target, and the source changes only by the final
// deletion, which runs after everything else has been copied.
//
// Abandonment: a caller may give up on an operation at any moment, by
// terminal cancellation of the awaiting coroutine (e.g. the losing side of
// `||`) or by destroying it. The operation then goes no further than the
// statement in flight, sends nothing more and cleans nothing up: the
// databases keep what the completed statements wrote, and the server may
// still finish the statement in flight. A pg::Connection abandons that
// statement by closing itself (later statements on it are refused); the
// other client is not touched and stays usable. An operation cancelled this
// way that still completes reports Db with pg::ErrorKind::cancelled.
#pragma once

#include <brindle/pg.hpp>

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace brindle::migrate {

// The source holds no user of this name (byte for byte the caller's argument).
struct UserNotFound {
  std::string username;
  friend bool operator==(const UserNotFound&, const UserNotFound&) = default;
};

// None of the user's networks has this name or address (the caller's argument).
struct NetworkNotFound {
  std::string network;
  friend bool operator==(const NetworkNotFound&, const NetworkNotFound&) = default;
};

// A client operation failed; its error, whole.
struct Db {
  pg::Error error;
  friend bool operator==(const Db&, const Db&) = default;
};

using MigrateError = std::variant<UserNotFound, NetworkNotFound, Db>;

// A one-line description for people, e.g. for a command line's error output.
std::string describe(const MigrateError& error);

// Copies the user, every network of the user with its channels, delivery
// receipts, read receipts and web push subscriptions, and the user's
// network-less web push subscriptions from `source` to `target`; then deletes
// the user from `source`.
asio::awaitable<std::expected<void, MigrateError>>
migrate_user(pg::Client& source, pg::Client& target, std::string_view username);

// Like migrate_user, but copies only the first network (in ascending source
// id) whose name, or else whose address, equals `keep_network` byte for byte,
// and no network-less subscriptions. No match: NetworkNotFound, after the
// user row was already inserted into `target`; `source` is unchanged.
asio::awaitable<std::expected<void, MigrateError>>
reverse_migrate_user(pg::Client& source, pg::Client& target, std::string_view username,
                     std::string_view keep_network);

// Deletes the user's "User" row from one database. A name without a row is a
// success. Rows under the user follow the database's own rules.
asio::awaitable<std::expected<void, MigrateError>>
remove_user(pg::Client& client, std::string_view username);

}  // namespace brindle::migrate
