#include "gantry/soju_db.hpp"

#include "tools/conninfo.hpp"

#include <brindle/move.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace gantry {
namespace pg = brindle::pg;
namespace {

// Exact counts of the small tables; the planner's estimate of "Message",
// which may hold millions of rows (NULL when there is none).
constexpr std::string_view facts_sql = R"sql(
SELECT u.users, u.users_enabled, n.networks, n.networks_enabled,
       (SELECT count(*) FROM "Channel") AS channels,
       (SELECT greatest(c.reltuples, 0)::int8 FROM pg_class c WHERE c.oid = to_regclass('"Message"')) AS messages,
       (SELECT count(*) FROM "WebPushSubscription") AS web_push_subscriptions,
       current_setting('server_version') AS server_version,
       to_regclass('"Message"') IS NOT NULL AND to_regclass('"MessageTarget"') IS NOT NULL AS history
FROM (SELECT count(*) AS users, count(*) FILTER (WHERE enabled) AS users_enabled FROM "User") u,
     (SELECT count(*) AS networks, count(*) FILTER (WHERE enabled) AS networks_enabled FROM "Network") n)sql";

// One page of users with their counts; $1 the username to start after (or
// NULL), $2 how many. Byte order, so that `after` pages the same way
// whatever the database's collation.
#define GANTRY_USERS_PAGE(MESSAGES)                                                                      \
  "SELECT u.username, u.enabled, u.admin, "                                                              \
  "(SELECT count(*) FROM \"Network\" n WHERE n.\"user\" = u.id) AS networks, "                           \
  "(SELECT count(*) FROM \"Channel\" c JOIN \"Network\" n ON n.id = c.network WHERE n.\"user\" = u.id) " \
  "AS channels, " MESSAGES                                                                               \
  " AS messages FROM \"User\" u WHERE $1::text IS NULL OR u.username COLLATE \"C\" > $1 "                \
  "ORDER BY u.username COLLATE \"C\" LIMIT $2"
constexpr std::string_view users_page_sql = GANTRY_USERS_PAGE(
    "(SELECT count(*) FROM \"Message\" m JOIN \"MessageTarget\" t ON t.id = m.target "
    "JOIN \"Network\" n ON n.id = t.network WHERE n.\"user\" = u.id)");
constexpr std::string_view users_page_no_history_sql = GANTRY_USERS_PAGE("NULL::int8");
#undef GANTRY_USERS_PAGE

constexpr std::string_view user_sql =
    R"sql(SELECT username, enabled, admin, created_at FROM "User" WHERE username = $1)sql";

#define GANTRY_USER_NETWORKS(MESSAGES)                                                 \
  "SELECT n.id, n.name, n.addr, n.enabled, "                                           \
  "(SELECT count(*) FROM \"Channel\" c WHERE c.network = n.id) AS channels, " MESSAGES \
  " AS messages FROM \"Network\" n JOIN \"User\" u ON u.id = n.\"user\" WHERE u.username = $1 ORDER BY n.id"
constexpr std::string_view user_networks_sql = GANTRY_USER_NETWORKS(
    "(SELECT count(*) FROM \"Message\" m JOIN \"MessageTarget\" t ON t.id = m.target WHERE t.network = "
    "n.id)");
constexpr std::string_view user_networks_no_history_sql = GANTRY_USER_NETWORKS("NULL::int8");
#undef GANTRY_USER_NETWORKS

// Reads columns keeping the first error, so a record is whole or not at all.
class Columns {
 public:
  explicit Columns(pg::Row row) : row_(row) {}
  template <class T>
  T get(std::string_view column) {
    auto v = row_.get<T>(column);
    if (!v) {
      if (!error_) error_ = std::move(v.error());
      return T{};
    }
    return std::move(*v);
  }
  std::optional<pg::Error>& error() { return error_; }

 private:
  pg::Row row_;
  std::optional<pg::Error> error_;
};

}  // namespace

namespace soju_migrate {

asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_soju_db(
    const Bouncer& bouncer, std::chrono::milliseconds connect_timeout) {
  brindle::move::Database db;
  db.conninfo = brindle::cli::with_utf8_client_encoding(bouncer.database);
  db.limits.connect_timeout = connect_timeout;
  co_return co_await brindle::move::default_sessions().open(
      db, std::chrono::steady_clock::now() + connect_timeout);
}

}  // namespace soju_migrate

asio::awaitable<std::expected<DatabaseFacts, pg::Error>> read_facts(pg::Client& db) {
  auto r = co_await db.query_one(facts_sql);
  if (!r) co_return std::unexpected(std::move(r.error()));
  Columns c((*r)[0]);
  DatabaseFacts f;
  f.counts.users = c.get<std::int64_t>("users");
  f.counts.users_enabled = c.get<std::int64_t>("users_enabled");
  f.counts.networks = c.get<std::int64_t>("networks");
  f.counts.networks_enabled = c.get<std::int64_t>("networks_enabled");
  f.counts.channels = c.get<std::int64_t>("channels");
  f.counts.messages = c.get<std::optional<std::int64_t>>("messages");
  f.counts.web_push_subscriptions = c.get<std::int64_t>("web_push_subscriptions");
  f.server_version = c.get<std::string>("server_version");
  f.history = c.get<bool>("history");
  if (c.error()) co_return std::unexpected(std::move(*c.error()));
  co_return f;
}

asio::awaitable<std::expected<UsersPage, pg::Error>> read_users_page(pg::Client& db, bool history,
                                                                     std::optional<std::string> after,
                                                                     int limit) {
  const std::int64_t fetch =
      static_cast<std::int64_t>(limit) + 1;  // one more tells whether a next page exists
  const std::array<pg::Param, 2> params = {pg::param(after), pg::param(fetch)};
  auto r = co_await db.query(history ? users_page_sql : users_page_no_history_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  UsersPage page;
  for (pg::Row row : *r) {
    if (static_cast<int>(page.users.size()) == limit) {
      page.next = page.users.back().username;
      break;
    }
    Columns c(row);
    UserSummary u;
    u.username = c.get<std::string>("username");
    u.enabled = c.get<bool>("enabled");
    u.admin = c.get<bool>("admin");
    u.networks = c.get<std::int64_t>("networks");
    u.channels = c.get<std::int64_t>("channels");
    u.messages = c.get<std::optional<std::int64_t>>("messages");
    if (c.error()) co_return std::unexpected(std::move(*c.error()));
    page.users.push_back(std::move(u));
  }
  co_return page;
}

asio::awaitable<std::expected<std::optional<UserDetail>, pg::Error>> read_user(pg::Client& db, bool history,
                                                                               std::string username) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  const std::array<pg::Statement, 2> statements = {
      pg::Statement{pg::Operation::query_opt, user_sql, params},
      pg::Statement{pg::Operation::query, history ? user_networks_sql : user_networks_no_history_sql, params},
  };
  auto results = co_await db.batch(statements);
  for (auto& r : results)
    if (!r) co_return std::unexpected(std::move(r.error()));
  const pg::Result& user = *results[0];
  if (user.empty()) co_return std::nullopt;
  Columns c(user[0]);
  UserDetail d;
  d.username = c.get<std::string>("username");
  d.enabled = c.get<bool>("enabled");
  d.admin = c.get<bool>("admin");
  d.created_at = c.get<pg::Timestamp>("created_at");
  if (c.error()) co_return std::unexpected(std::move(*c.error()));
  for (pg::Row row : *results[1]) {
    Columns n(row);
    NetworkSummary net;
    net.id = n.get<std::int32_t>("id");
    net.name = n.get<std::optional<std::string>>("name");
    net.addr = without_userinfo(n.get<std::string_view>("addr"));
    net.enabled = n.get<bool>("enabled");
    net.channels = n.get<std::int64_t>("channels");
    net.messages = n.get<std::optional<std::int64_t>>("messages");
    if (n.error()) co_return std::unexpected(std::move(*n.error()));
    d.networks.push_back(std::move(net));
  }
  co_return d;
}

std::string without_userinfo(std::string_view addr) {
  auto parsed = boost::urls::parse_uri(addr);
  if (!parsed || !parsed->has_userinfo()) {
    // Not a URL a user name could hide in, unless it has an '@' anyway.
    if (auto at = addr.rfind('@'); at != std::string_view::npos && !parsed) {
      auto scheme = addr.find("://");
      return std::string(scheme == std::string_view::npos ? "" : addr.substr(0, scheme + 3)) +
             std::string(addr.substr(at + 1));
    }
    return std::string(addr);
  }
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  return std::string(url.buffer());
}

}  // namespace gantry
