/*
 * Reads a bouncer's soju database and turns rows into plain structs. A caller opens a session,
 * reads the facts, and passes their history flag to the user reads, which choose between two forms
 * of a query: one counting messages, one that never names the message tables. Rows go through
 * Columns, which collects the first conversion error, so a reader fills a whole struct and checks
 * once before handing it on. Network addresses pass through without_userinfo on the way out.
 */
#include "gantry/soju_db.hpp"

#include <brindle/move.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace gantry {
namespace pg = brindle::pg;
namespace {

// Every name is qualified (soju's tables in public, functions, operators and
// types in pg_catalog), so nothing on the search path can stand in for them.

// Exact counts of the small tables; the planner's estimate of "Message",
// which may hold millions of rows (NULL when there is none).
constexpr std::string_view facts_sql = R"sql(
SELECT u.users, u.users_enabled, n.networks, n.networks_enabled,
       (SELECT pg_catalog.count(*) FROM public."Channel") AS channels,
       (SELECT greatest(c.reltuples, 0)::pg_catalog.int8 FROM pg_catalog.pg_class c
        WHERE c.oid OPERATOR(pg_catalog.=) pg_catalog.to_regclass('public."Message"')) AS messages,
       (SELECT pg_catalog.count(*) FROM public."WebPushSubscription") AS web_push_subscriptions,
       pg_catalog.current_setting('server_version') AS server_version,
       pg_catalog.to_regclass('public."Message"') IS NOT NULL
         AND pg_catalog.to_regclass('public."MessageTarget"') IS NOT NULL AS history
FROM (SELECT pg_catalog.count(*) AS users, pg_catalog.count(*) FILTER (WHERE enabled) AS users_enabled
      FROM public."User") u,
     (SELECT pg_catalog.count(*) AS networks, pg_catalog.count(*) FILTER (WHERE enabled) AS networks_enabled
      FROM public."Network") n)sql";

// One page of users with their counts; $1 the username to start after (or
// NULL), $2 how many. Byte order, so that `after` pages the same way
// whatever the database's collation. Without a message store, the second.
constexpr std::string_view users_page_sql = R"sql(
SELECT u.username, u.enabled, u.admin,
       (SELECT pg_catalog.count(*) FROM public."Network" n WHERE n."user" OPERATOR(pg_catalog.=) u.id) AS networks,
       (SELECT pg_catalog.count(*) FROM public."Channel" c JOIN public."Network" n ON n.id OPERATOR(pg_catalog.=) c.network
        WHERE n."user" OPERATOR(pg_catalog.=) u.id) AS channels,
       (SELECT pg_catalog.count(*) FROM public."Message" m
          JOIN public."MessageTarget" t ON t.id OPERATOR(pg_catalog.=) m.target
          JOIN public."Network" n ON n.id OPERATOR(pg_catalog.=) t.network
        WHERE n."user" OPERATOR(pg_catalog.=) u.id) AS messages
FROM public."User" u
WHERE $1::pg_catalog.text IS NULL OR u.username COLLATE pg_catalog."C" OPERATOR(pg_catalog.>) $1::pg_catalog.text
ORDER BY u.username COLLATE pg_catalog."C" LIMIT $2)sql";
// Must keep the column names and types of the query above, since one reader handles both.
// PostgreSQL resolves table names before it runs a statement, so a query naming "Message" would
// fail outright where the table is absent; hence a separate text with a typed NULL instead of a
// condition inside one query.
constexpr std::string_view users_page_no_history_sql = R"sql(
SELECT u.username, u.enabled, u.admin,
       (SELECT pg_catalog.count(*) FROM public."Network" n WHERE n."user" OPERATOR(pg_catalog.=) u.id) AS networks,
       (SELECT pg_catalog.count(*) FROM public."Channel" c JOIN public."Network" n ON n.id OPERATOR(pg_catalog.=) c.network
        WHERE n."user" OPERATOR(pg_catalog.=) u.id) AS channels,
       NULL::pg_catalog.int8 AS messages
FROM public."User" u
WHERE $1::pg_catalog.text IS NULL OR u.username COLLATE pg_catalog."C" OPERATOR(pg_catalog.>) $1::pg_catalog.text
ORDER BY u.username COLLATE pg_catalog."C" LIMIT $2)sql";

// The comparison is exact and case-sensitive under an ordinary collation, and a username without a
// match gives no row, which read_user reports as nothing.
constexpr std::string_view user_sql = R"sql(
SELECT username, enabled, admin, created_at FROM public."User" WHERE username OPERATOR(pg_catalog.=) $1::pg_catalog.text)sql";

// The user's networks with their counts; without a message store, the second.
constexpr std::string_view user_networks_sql = R"sql(
SELECT n.id, n.name, n.addr, n.enabled,
       (SELECT pg_catalog.count(*) FROM public."Channel" c WHERE c.network OPERATOR(pg_catalog.=) n.id) AS channels,
       (SELECT pg_catalog.count(*) FROM public."Message" m
          JOIN public."MessageTarget" t ON t.id OPERATOR(pg_catalog.=) m.target
        WHERE t.network OPERATOR(pg_catalog.=) n.id) AS messages
FROM public."Network" n JOIN public."User" u ON u.id OPERATOR(pg_catalog.=) n."user"
WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text ORDER BY n.id)sql";
// The counterpart of users_page_no_history_sql for one user's networks: same columns as above,
// messages always NULL.
constexpr std::string_view user_networks_no_history_sql = R"sql(
SELECT n.id, n.name, n.addr, n.enabled,
       (SELECT pg_catalog.count(*) FROM public."Channel" c WHERE c.network OPERATOR(pg_catalog.=) n.id) AS channels,
       NULL::pg_catalog.int8 AS messages
FROM public."Network" n JOIN public."User" u ON u.id OPERATOR(pg_catalog.=) n."user"
WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text ORDER BY n.id)sql";

// Reads columns keeping the first error, so a record is whole or not at all.
class Columns {
 public:
  explicit Columns(pg::Row row) : row_(row) {}
  template <class T>
  T get(std::string_view column) {
    // A failed column yields a default value so that the caller can go on reading; the struct
    // being filled means nothing until error() has been checked.
    auto v = row_.get<T>(column);
    if (!v) {
      // Only the first failure is kept; later ones are dropped, so the error reported is that of
      // the earliest bad column read.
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

// The timeout is used twice, as the connect limit of the session and as an absolute steady-clock
// deadline for open, so changes to the wall clock don't stretch or shorten it.
asio::awaitable<std::expected<pg::Connection, pg::Error>> connect_soju_db(
    const Bouncer& bouncer, std::chrono::milliseconds connect_timeout) {
  brindle::move::Database db;
  db.conninfo = bouncer.database;  // the operator's string as given; the layer asks for UTF-8 beside it
  // A fallback in libpq's sense: an application_name set in the operator's connection string wins
  // over it.
  db.connection_defaults = {{"fallback_application_name", "gantry"}};
  db.limits.connect_timeout = connect_timeout;
  co_return co_await brindle::move::default_sessions().open(
      db, std::chrono::steady_clock::now() + connect_timeout);
}

}  // namespace soju_migrate

// The query joins two aggregates without GROUP BY, each of which gives one row even over an empty
// table, so exactly one row comes back and query_one fits.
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
  // Optional, because the estimate is NULL when there is no "Message" table. PostgreSQL marks a
  // table never vacuumed or analysed with -1, which the query raises to 0, so a 0 here may mean
  // "not known yet" as well as "empty".
  f.counts.messages = c.get<std::optional<std::int64_t>>("messages");
  f.counts.web_push_subscriptions = c.get<std::int64_t>("web_push_subscriptions");
  f.server_version = c.get<std::string>("server_version");
  f.history = c.get<bool>("history");
  if (c.error()) co_return std::unexpected(std::move(*c.error()));
  co_return f;
}

// Pages by key rather than by offset, so users added or removed between two requests don't shift
// the following pages. With a limit of 100 it asks for 101 rows: if 101 come, the page holds 100
// and next is the 100th username; if 100 or fewer come, next stays empty.
asio::awaitable<std::expected<UsersPage, pg::Error>> read_users_page(pg::Client& db, bool history,
                                                                     std::optional<std::string> after,
                                                                     int limit) {
  // Widened before the addition, so that even the largest int limit does not overflow.
  const std::int64_t fetch =
      static_cast<std::int64_t>(limit) + 1;  // one more tells whether a next page exists
  const std::array<pg::Param, 2> params = {pg::param(after), pg::param(fetch)};
  auto r = co_await db.query(history ? users_page_sql : users_page_no_history_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  UsersPage page;
  for (pg::Row row : *r) {
    // Reached only by the extra row, which is never converted. The limit must be at least 1, since
    // back() needs a user already on the page.
    if (static_cast<int>(page.users.size()) == limit) {
      // The last user shown, not the extra one: the query takes names strictly greater than
      // `after`, so passing the extra name would skip that user.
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
    // One unreadable row fails the whole page rather than leaving a gap in it.
    if (c.error()) co_return std::unexpected(std::move(*c.error()));
    page.users.push_back(std::move(u));
  }
  co_return page;
}

// Sends the user and the networks together. The second query finds the user by name through a
// join, so it needs no id from the first and both fit in one batch.
asio::awaitable<std::expected<std::optional<UserDetail>, pg::Error>> read_user(pg::Client& db, bool history,
                                                                               std::string username) {
  // Both statements refer to this one array, which lives in the coroutine frame until the batch
  // has answered.
  const std::array<pg::Param, 1> params = {pg::param(username)};
  const std::array<pg::Statement, 2> statements = {
      pg::Statement{pg::Operation::query_opt, user_sql, params},
      pg::Statement{pg::Operation::query, history ? user_networks_sql : user_networks_no_history_sql, params},
  };
  auto results = co_await db.batch(statements);
  // Both results are checked before either is dereferenced below.
  for (auto& r : results)
    if (!r) co_return std::unexpected(std::move(r.error()));
  const pg::Result& user = *results[0];
  // An unknown user is a success holding nothing, distinct from an error; the networks query then
  // has no rows either.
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
    // Read as a view into the result, which `results` keeps alive; without_userinfo makes the
    // owned copy that is stored.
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
  // The parsed value is only a view of addr, so an owning url is made before anything is removed.
  boost::urls::url url(*parsed);
  url.remove_userinfo();
  return std::string(url.buffer());
}

}  // namespace gantry
