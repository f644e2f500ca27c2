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

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
asio::awaitable<std::expected<void, MigrateError>> migrate_user(pg::Client& source, pg::Client& target,
                                                                std::string_view username);

// Like migrate_user, but copies only the first network (in ascending source
// id) whose name, or else whose address, equals `keep_network` byte for byte,
// and no network-less subscriptions. No match: NetworkNotFound, after the
// user row was already inserted into `target`; `source` is unchanged.
asio::awaitable<std::expected<void, MigrateError>> reverse_migrate_user(pg::Client& source,
                                                                        pg::Client& target,
                                                                        std::string_view username,
                                                                        std::string_view keep_network);

// Deletes the user's "User" row from one database. A name without a row is a
// success. Rows under the user follow the database's own rules.
asio::awaitable<std::expected<void, MigrateError>> remove_user(pg::Client& client, std::string_view username);

// ---------------------------------------------------------------------------
// What a migration would do, read without writing anything.
//
// These operations only read. For one consistent view of a database that
// others write meanwhile, run them inside a REPEATABLE READ transaction.

// A network as it may be shown: never a password, key or certificate.
struct NetworkInfo {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::string addr;
  bool enabled = true;
};

// One moved table's rows under a user, computed by the server: how many, and
// an order-independent sum of a hash of each row's copied columns.
struct TableDigest {
  std::string_view table;  // e.g. "Channel", "WebPushSubscription (no network)"
  std::int32_t rows = 0;
  std::string sum;
  friend bool operator==(const TableDigest&, const TableDigest&) = default;
};

// A content digest of what a migration moves, per moved table in a fixed
// order. Ids are left out; each row under a network is tied to it by the
// network's position among the networks in scope (ascending id), so a source
// and a target digest compare equal exactly when the same content hangs off
// the same networks. Instants are compared as epoch numbers and byte strings
// as hex, so the sessions' TimeZone, DateStyle and bytea_output do not
// matter; text is hashed as UTF-8, so neither does the databases' encoding.
struct Digest {
  std::vector<TableDigest> tables;
  std::int32_t rows(std::string_view table) const noexcept;  // 0 for a table not in the digest
  friend bool operator==(const Digest&, const Digest&) = default;
};

// What to digest for one user.
struct DigestScope {
  std::string_view username;
  std::optional<std::int32_t> network_id;  // only this network, else all of the user's
  bool network_less = true;                // the user's rows that belong to no network too
};

asio::awaitable<std::expected<Digest, pg::Error>> read_digest(pg::Client& client, DigestScope scope);

// Tables whose rows or sums differ (both digests of the same scope kind).
std::vector<std::string_view> differing_tables(const Digest& a, const Digest& b);

// Rows under a user in a table no migration moves.
struct LeftBehind {
  std::string table;  // as the server's catalogue names it, e.g. "Message" (quoted when it needs to be)
  std::int32_t rows = 0;
};

// Every table beyond the moved ones that references "User" or "Network",
// directly or through other tables (found through the server's foreign
// keys), with the number of `username`'s rows in it; in name order. Such rows
// stay behind in the source, and go when the user's deletion cascades.
asio::awaitable<std::expected<std::vector<LeftBehind>, pg::Error>> find_left_behind(
    pg::Client& client, std::string_view username);

std::int32_t total_rows(const std::vector<LeftBehind>& tables) noexcept;

// What the source holds for one user, and what a migration of it would move
// and leave.
struct Inventory {
  std::string username;
  bool admin = false;
  bool enabled = true;
  std::vector<NetworkInfo> networks;  // ascending id
  std::optional<std::size_t> kept;    // a reverse migration's network, as an index into networks
  Digest moves;                       // what the migration would move
  Digest everything;                  // all of the user's rows in the moved tables
  std::vector<LeftBehind> left_behind;

  bool reverse() const noexcept { return kept.has_value(); }
  // Rows a reverse migration leaves behind by design, per table (everything - moves).
  std::int32_t left_by_design(std::string_view table) const noexcept;
};

// The inventory of `username` in `source`, for a forward migration, or for a
// reverse one keeping `keep_network` (chosen as reverse_migrate_user chooses
// it). Fails with UserNotFound, NetworkNotFound or Db.
asio::awaitable<std::expected<Inventory, MigrateError>> read_inventory(
    pg::Client& source, std::string_view username,
    std::optional<std::string_view> keep_network = std::nullopt);

}  // namespace brindle::migrate
