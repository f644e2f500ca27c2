/*
 * Renders database content as plain text that tests can compare. The user snapshots look up the
 * user, then its networks by id, then the rows under each network, and print one line per row.
 * Generated ids serve for these lookups and stay out of the text, so equal data under different
 * ids gives equal snapshots. The dump of a whole database does show ids and suits comparing one
 * database with itself over time.
 */
#include "support/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace brindle::test {
namespace {

// An instant as UTC text with microseconds; infinities as the server spells them.
#define BRINDLE_UTC(col)                          \
  "CASE WHEN isfinite(" col ") THEN to_char(" col \
  " AT TIME ZONE 'UTC', "                         \
  "'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') ELSE " col "::text END"

// The id comes first for lookups and is skipped when printing. The casts fix the spelling on the
// server, so a boolean reads true or false.
constexpr std::string_view user_sql =
    R"(SELECT id, username, password, admin::text, nick, realname, enabled::text, max_networks::text )"
    R"(FROM "User" WHERE username = $1)";
// Labels are matched to the selected columns by position, starting after the id. A column added to
// the query needs its label at the same place.
constexpr const char* user_columns[] = {"username", "password", "admin",       "nick",
                                        "realname", "enabled",  "max_networks"};

// The order by id gives networks their positions in the snapshots. encode keeps NULL as NULL and
// turns empty bytes into an empty string, so the two still print differently.
constexpr std::string_view networks_sql =
    R"(SELECT id, name, addr, nick, username, realname, certfp, pass, connect_commands, sasl_mechanism::text, )"
    R"(sasl_plain_username, sasl_plain_password, encode(sasl_external_cert, 'hex'), )"
    R"(encode(sasl_external_key, 'hex'), auto_away::text, enabled::text FROM "Network" WHERE "user" = $1 )"
    R"(ORDER BY id)";
constexpr const char* network_columns[] = {"name",
                                           "addr",
                                           "nick",
                                           "username",
                                           "realname",
                                           "certfp",
                                           "pass",
                                           "connect_commands",
                                           "sasl_mechanism",
                                           "sasl_plain_username",
                                           "sasl_plain_password",
                                           "sasl_external_cert",
                                           "sasl_external_key",
                                           "auto_away",
                                           "enabled"};

constexpr std::string_view channels_sql =
    R"(SELECT name, key, detached::text, detached_internal_msgid, relay_detached::text, reattach_on::text, )"
    R"(detach_after::text, detach_on::text FROM "Channel" WHERE network = $1)";
constexpr const char* channel_columns[] = {
    "name",           "key",         "detached",     "detached_internal_msgid",
    "relay_detached", "reattach_on", "detach_after", "detach_on"};

// Instants are brought to UTC with six decimals, so the session's time zone has no effect:
// 2024-06-01 12:00:00.5+00 prints as 2024-06-01T12:00:00.500000Z. Infinite values bypass to_char
// and are cast to text.
constexpr std::string_view read_receipts_sql =
    "SELECT target, " BRINDLE_UTC("timestamp") R"( FROM "ReadReceipt" WHERE network = $1)";
constexpr const char* read_receipt_columns[] = {"target", "timestamp"};

constexpr std::string_view delivery_receipts_sql =
    R"(SELECT target, client, internal_msgid FROM "DeliveryReceipt" WHERE network = $1)";
constexpr const char* delivery_receipt_columns[] = {"target", "client", "internal_msgid"};

#define BRINDLE_SUBSCRIPTION_COLUMNS \
  "SELECT " BRINDLE_UTC("w.created_at") ", " BRINDLE_UTC("w.updated_at")                             \
  ", w.endpoint, w.key_vapid, w.key_auth, w.key_p256dh, u.username "                                 \
  R"(FROM "WebPushSubscription" w LEFT JOIN "User" u ON u.id = w."user" )"
// The left join keeps a subscription that has no matching user; its owner then prints as NULL. The
// owner is shown by username because user ids differ between databases.
constexpr std::string_view network_subscriptions_sql = BRINDLE_SUBSCRIPTION_COLUMNS "WHERE w.network = $1";
// Subscriptions of a network can carry the user id too, so without the NULL test they would be
// printed a second time here.
constexpr std::string_view user_subscriptions_sql =
    BRINDLE_SUBSCRIPTION_COLUMNS R"(WHERE w."user" = $1 AND w.network IS NULL)";
constexpr const char* subscription_columns[] = {"created_at", "updated_at", "endpoint", "key_vapid",
                                                "key_auth",   "key_p256dh", "owner"};

std::string quote(const Value& v) {
  // Unquoted, so a missing value differs from the text 'NULL'.
  if (!v) return "NULL";
  std::string out = "'";
  for (unsigned char c : *v) {
    // Escaping the backslash keeps the output unambiguous: a newline prints as \x0a, while a
    // backslash followed by x0a prints as \\x0a. With control characters escaped, a row always
    // stays on one line. Bytes from 0x80 up pass through unchanged, which the unsigned type
    // ensures.
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// One line: `kind col='v' col=NULL ...` for the columns from `first` on.
template <std::size_t N>
std::string line(std::string_view indent, std::string_view kind, const std::vector<Value>& row,
                 const char* const (&columns)[N], std::size_t first = 0) {
  std::string out(indent);
  out += kind;
  for (std::size_t i = 0; i < N; ++i) {
    out += ' ';
    out += columns[i];
    out += '=';
    // at() throws when the row has fewer columns than there are labels.
    out += quote(row.at(first + i));
  }
  return out + "\n";
}

// All rows of one kind, sorted, so the database's row order does not matter.
template <std::size_t N>
std::string sorted_lines(Cluster& c, std::string_view db, std::string_view sql, const std::string& key,
                         std::string_view kind, const char* const (&columns)[N],
                         std::string_view indent = "  ") {
  std::vector<std::string> lines;
  for (const auto& row : c.rows(db, sql, {key})) lines.push_back(line(indent, kind, row, columns));
  // Sorting the finished text makes the result independent of row order and of the database's
  // collation. Equal rows are kept, so a duplicate shows up as an extra line.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l;
  return out;
}

std::string network_body(Cluster& c, std::string_view db, const std::vector<Value>& net) {
  const std::string id = *net.at(0);
  // Indent and kind are empty because the caller has already written the label. The line begins
  // with a space, giving for example: network 1 name='oftc' and so on.
  std::string out = line("", "", net, network_columns, 1);
  out += sorted_lines(c, db, channels_sql, id, "channel", channel_columns);
  out += sorted_lines(c, db, read_receipts_sql, id, "read_receipt", read_receipt_columns);
  out += sorted_lines(c, db, delivery_receipts_sql, id, "delivery_receipt", delivery_receipt_columns);
  out += sorted_lines(c, db, network_subscriptions_sql, id, "subscription", subscription_columns);
  return out;
}

// The user line, or nullopt when there is no such user; `id` receives its id.
std::optional<std::string> user_line(Cluster& c, std::string_view db, std::string_view username,
                                     std::string& id) {
  Rows users = c.rows(db, user_sql, {std::string(username)});
  if (users.empty()) return std::nullopt;
  // Rows are picked by username alone, so two matches would make the snapshot ambiguous.
  if (users.size() > 1) throw std::runtime_error("several users named " + quote(std::string(username)));
  // id is set only when a user was found; callers must check the result before using it.
  id = *users[0][0];
  return line("", "user", users[0], user_columns, 1);
}

}  // namespace

std::string snapshot_user(Cluster& c, std::string_view db, std::string_view username) {
  std::string user_id;
  auto head = user_line(c, db, username, user_id);
  if (!head) return "no user " + quote(std::string(username)) + "\n";
  std::string out = *head;
  int position = 0;
  // Positions count from 1 in order of id, so they reflect insertion order and not the ids
  // themselves.
  for (const auto& net : c.rows(db, networks_sql, {user_id}))
    out += "network " + std::to_string(++position) + network_body(c, db, net);
  out += sorted_lines(c, db, user_subscriptions_sql, user_id, "user_subscription", subscription_columns, "");
  return out;
}

std::string snapshot_user_network(Cluster& c, std::string_view db, std::string_view username,
                                  int network_position) {
  std::string user_id;
  auto head = user_line(c, db, username, user_id);
  if (!head) return "no user " + quote(std::string(username)) + "\n";
  Rows nets = c.rows(db, networks_sql, {user_id});
  // The lower bound is checked first, so a negative position is never cast to a huge index. A bad
  // position throws, whereas an unknown user comes back as text.
  if (network_position < 1 || static_cast<std::size_t>(network_position) > nets.size())
    throw std::out_of_range("user " + std::string(username) + " has no network " +
                            std::to_string(network_position));
  // No position is printed, so a network can be compared with its copy that sits at another
  // position in a different database.
  return *head + "network" + network_body(c, db, nets[static_cast<std::size_t>(network_position - 1)]);
}

std::string snapshot_database(Cluster& c, std::string_view db) {
  std::string out;
  // quote_ident returns names ready to paste into SQL: User comes back as "User", which keeps its
  // capital and is not read as the keyword.
  for (const auto& t : c.rows(db,
                              "SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public' "
                              "ORDER BY tablename")) {
    out += "table " + *t[0] + "\n";
    // A table name cannot be a bound parameter, hence the concatenation. Each table in the public
    // schema needs an id column for this ordering.
    for (const auto& row : c.rows(db, "SELECT to_jsonb(t)::text FROM " + *t[0] + " t ORDER BY id"))
      out += "  " + *row[0] + "\n";
  }
  return out;
}

long count(Cluster& c, std::string_view db, std::string_view sql) {
  Rows r = c.rows(db, sql);
  // Accepts any query that yields a single non-NULL value, which must start with a number that
  // fits a long; std::stol throws otherwise.
  if (r.size() != 1 || r[0].size() != 1 || !r[0][0])
    throw std::runtime_error("count: expected one non-NULL value from: " + std::string(sql));
  return std::stol(*r[0][0]);
}

}  // namespace brindle::test
