// What gantry reads from a bouncer's soju database: its sessions, the counts
// the watcher keeps, and the pages of users and the one user the routes
// show. Every read is one statement (or one batch, one round trip); no
// secret column is ever selected.
#pragma once

#include "gantry/config.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gantry {

struct SojuCounts {
  std::int64_t users = 0;
  std::int64_t users_enabled = 0;
  std::int64_t networks = 0;
  std::int64_t networks_enabled = 0;
  std::int64_t channels = 0;
  // The planner's estimate of "Message"; nothing when the database has no message store.
  std::optional<std::int64_t> messages;
  std::int64_t web_push_subscriptions = 0;
};

struct DatabaseFacts {
  SojuCounts counts;
  std::string server_version;
  bool history = false;  // "Message" and "MessageTarget" are there
};

struct UserSummary {
  std::string username;
  bool enabled = false;
  bool admin = false;
  std::int64_t networks = 0;
  std::int64_t channels = 0;
  std::optional<std::int64_t> messages;  // exact; nothing without a message store
};

struct UsersPage {
  std::vector<UserSummary> users;
  std::optional<std::string> next;  // the `after` of the next page, when there is one
};

struct NetworkSummary {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::string addr;  // without any user name or password it might carry
  bool enabled = false;
  std::int64_t channels = 0;
  std::optional<std::int64_t> messages;
};

struct UserDetail {
  std::string username;
  bool enabled = false;
  bool admin = false;
  brindle::pg::Timestamp created_at;
  std::vector<NetworkSummary> networks;
};

namespace soju_migrate {

// A session on the bouncer's database from the move layer's sessions, as the
// `brindle` program opens its own: within `connect_timeout`, retrying a full
// server, refusing a database holding code another role owns, UTF-8, with a
// lock timeout and no idle-in-transaction limit.
asio::awaitable<std::expected<brindle::pg::Connection, brindle::pg::Error>> connect_soju_db(
    const Bouncer& bouncer, std::chrono::milliseconds connect_timeout);

}  // namespace soju_migrate

// The counts in one statement ("Message" by the planner's estimate, never scanned).
asio::awaitable<std::expected<DatabaseFacts, brindle::pg::Error>> read_facts(brindle::pg::Client& db);

inline constexpr int default_page_size = 100;
inline constexpr int max_page_size = 1000;

// Users ordered by username (byte order), those after `after`, at most `limit`.
asio::awaitable<std::expected<UsersPage, brindle::pg::Error>> read_users_page(
    brindle::pg::Client& db, bool history, std::optional<std::string> after, int limit);

// The user and its networks, or nothing when there is no such user.
asio::awaitable<std::expected<std::optional<UserDetail>, brindle::pg::Error>> read_user(
    brindle::pg::Client& db, bool history, std::string username);

// An address without the user information a URL may carry ("ircs://u:p@h" -> "ircs://h").
std::string without_userinfo(std::string_view addr);

}  // namespace gantry
