/*
 * Has the server reduce each table to a row count and a hash sum, so the rows themselves are not
 * transferred, and compares such results. The entries in queries are turned into SQL once and kept
 * for the life of the process. read_digest sends those in scope as one batch and matches answers
 * to tables by position, whereas differing_tables matches them by name.
 */
#include "digest.hpp"

#include <array>

namespace brindle::cli {
namespace {

// The user's networks in scope, numbered by ascending id. $1 username, $2 one network id or NULL.
constexpr std::string_view networks_in_scope =
    R"(WITH nets AS (SELECT n.id, row_number() OVER (ORDER BY n.id) AS pos FROM "Network" n )"
    R"(JOIN "User" u ON n."user" = u.id WHERE u.username = $1 AND ($2::int4 IS NULL OR n.id = $2)) )";

// The from text may refer to nets only when per_network is true; otherwise the WITH clause that
// defines it is left out.
struct TableQuery {
  std::string_view table;
  bool per_network;      // uses networks_in_scope (parameters $1, $2), else only $1
  std::string_view row;  // the hashed row
  std::string_view from;
};

// The order here becomes the order of Digest::tables, on which Digest's == depends. A column
// missing from a ROW goes uncompared. nets.pos stands in for ids that differ between databases:
// networks 12 and 40 on one side and 3 and 7 on the other are positions 1 and 2 on both.
constexpr std::array<TableQuery, 7> queries = {{
    {table::user, false,
     "ROW(u.username, u.password, u.admin, u.nick, u.realname, u.enabled, u.max_networks)",
     R"(FROM "User" u WHERE u.username = $1)"},
    {table::network, true,
     "ROW(nets.pos, n.name, n.addr, n.nick, n.username, n.realname, n.certfp, n.pass, n.connect_commands, "
     "n.sasl_mechanism::text, n.sasl_plain_username, n.sasl_plain_password, "
     "encode(n.sasl_external_cert, 'hex'), encode(n.sasl_external_key, 'hex'), n.auto_away, n.enabled)",
     R"(FROM "Network" n JOIN nets ON n.id = nets.id)"},
    {table::channel, true,
     "ROW(nets.pos, c.name, c.key, c.detached, c.detached_internal_msgid, c.relay_detached, "
     "c.reattach_on, c.detach_after, c.detach_on)",
     R"(FROM "Channel" c JOIN nets ON c.network = nets.id)"},
    {table::read_receipt, true, "ROW(nets.pos, r.target, extract(epoch FROM r.timestamp))",
     R"(FROM "ReadReceipt" r JOIN nets ON r.network = nets.id)"},
    {table::delivery_receipt, true, "ROW(nets.pos, d.target, d.client, d.internal_msgid)",
     R"(FROM "DeliveryReceipt" d JOIN nets ON d.network = nets.id)"},
    {table::subscription, true,
     "ROW(nets.pos, extract(epoch FROM w.created_at), extract(epoch FROM w.updated_at), w.endpoint, "
     "w.key_vapid, w.key_auth, w.key_p256dh)",
     R"(FROM "WebPushSubscription" w JOIN nets ON w.network = nets.id)"},
    {table::user_subscription, false,
     "ROW(extract(epoch FROM w.created_at), extract(epoch FROM w.updated_at), w.endpoint, "
     "w.key_vapid, w.key_auth, w.key_p256dh)",
     R"(FROM "WebPushSubscription" w JOIN "User" u ON w."user" = u.id )"
     R"(WHERE u.username = $1 AND w.network IS NULL)"},
}};

// count and the sum of the first 64 bits of each row's md5, as numeric text.
std::string statement(const TableQuery& q) {
  std::string sql = q.per_network ? std::string(networks_in_scope) : std::string();
  // The first 16 hex digits of the md5, prefixed with x, are cast to 64 bits and then to a signed
  // bigint. PostgreSQL sums bigint as numeric, so the total cannot overflow 64 bits, and duplicate
  // rows each add to it. sum over no rows is NULL, which coalesce turns into 0. The int4 cast
  // makes the statement fail above 2147483647 rows.
  sql += "SELECT count(*)::int4 AS rows, coalesce(sum(('x' || substr(md5(convert_to(";
  sql += q.row;
  sql += "::text, 'UTF8')), 1, 16))::bit(64)::bigint), 0)::text AS sum ";
  sql += q.from;
  return sql;
}

const std::array<std::string, queries.size()>& statements() {
  static const auto built = [] {
    std::array<std::string, queries.size()> s;
    for (std::size_t i = 0; i < queries.size(); ++i) s[i] = statement(queries[i]);
    return s;
  }();
  return built;
}

}  // namespace

std::int32_t Digest::rows(std::string_view table) const noexcept {
  // A table that was not digested gives 0, just like an empty one.
  for (const auto& t : tables)
    if (t.table == table) return t.rows;
  return 0;
}

asio::awaitable<std::expected<Digest, pg::Error>> read_digest(pg::Client& client, DigestScope scope) {
  // The tables' statements are independent: sent together, one round trip.
  const std::array<pg::Param, 2> params = {pg::param(scope.username), pg::param(scope.network_id)};
  std::vector<pg::Statement> batch;
  std::vector<std::string_view> tables;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const TableQuery& q = queries[i];
    // Skipping an entry shifts the later answers, so tables is filled in step with batch and not
    // indexed by i of queries.
    if (q.table == table::user_subscription && !scope.user_subscriptions) continue;
    // PostgreSQL rejects a statement bound with more parameters than it uses, so those without
    // nets get $1 alone. scope.username is a view, and its text must stay alive until the batch
    // has finished.
    batch.push_back({pg::Operation::query_one, statements()[i], pg::Params(params).first(q.per_network ? 2 : 1)});
    tables.push_back(q.table);
  }
  auto results = co_await client.batch(batch);
  Digest digest;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    // The first failure ends the whole read; a partial digest is never returned.
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto rows = (*r)[0].get<std::int32_t>("rows");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto sum = (*r)[0].get<std::string>("sum");
    if (!sum) co_return std::unexpected(std::move(sum.error()));
    digest.tables.push_back({tables[i], *rows, std::move(*sum)});
  }
  co_return digest;
}

// same stays false when b lacks the table, so the first loop reports differing tables and those
// only in a; the second adds those only in b. With equal User entries, {User, Channel} against
// {User, Network} gives Channel, Network.
std::vector<std::string_view> differing_tables(const Digest& a, const Digest& b) {
  std::vector<std::string_view> out;
  for (const auto& ta : a.tables) {
    bool same = false;
    for (const auto& tb : b.tables)
      if (tb.table == ta.table) same = ta == tb;
    if (!same) out.push_back(ta.table);
  }
  for (const auto& tb : b.tables) {
    bool present = false;
    for (const auto& ta : a.tables) present = present || ta.table == tb.table;
    if (!present) out.push_back(tb.table);
  }
  return out;
}

}  // namespace brindle::cli
