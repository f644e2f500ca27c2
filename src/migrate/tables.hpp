// The catalogue of the tables a migration moves: for each, its name, the key
// that ties a row to its parent, its columns in insert order (type, whether
// NULL may occur, whether the value is a secret, where the insert's value
// comes from), and the read and insert statements the migration sends.
//
// Everything else that knows what a move carries is derived from here: the
// copiers' binding, the program's digests, nouns and left-behind discovery,
// and the benchmark's blocking loop. tests/unit/tables_test.cpp checks that
// each statement names exactly the columns listed.
#pragma once

#include <brindle/pg.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace brindle::migrate::tables {

enum class Type {
  text,
  boolean,
  int4,
  bytea,
  timestamptz,
  sasl_mechanism,  // soju's enumerated type: read cast to text, written back cast to the type
};

// The type a value of `type` is bound as and read as.
constexpr pg::Oid bound_oid(Type type) noexcept {
  switch (type) {
    case Type::boolean: return pg::oid::boolean;
    case Type::int4: return pg::oid::int4;
    case Type::bytea: return pg::oid::bytea;
    case Type::timestamptz: return pg::oid::timestamptz;
    case Type::text:
    case Type::sasl_mechanism: break;
  }
  return pg::oid::text;
}

// Where the insert takes a column's value from.
enum class From {
  source,       // the read row's column of the same name
  new_user,     // the id the target gave the copied user
  new_network,  // the id the target gave the copied network
  null,         // the literal NULL in the insert's text; no parameter
};

struct Column {
  std::string_view name;  // unquoted
  Type type;
  bool nullable = false;
  bool secret = false;  // a password, key, certificate or commands that carry one: never shown
  From from = From::source;
};

enum class Parent {
  none,     // "User": found by its username
  user,     // tied to the copied user
  network,  // tied to one copied network
};

struct Table {
  std::string_view name;   // as in the database, unquoted
  std::string_view label;  // how digests and reports name it; unique in the catalogue
  Parent parent;
  std::string_view key;       // the column tying a row to its parent; for "User", the name it is found by
  bool network_less = false;  // only the user's rows that belong to no network
  bool reads_own_id = false;  // the read's first column is the row's id ("id"), not copied
  std::span<const Column> columns;  // in insert order
  // The statements view string literals, so data() is NUL-terminated.
  std::string_view read_sql;
  std::string_view insert_sql;  // "User" and "Network": RETURNING id
};

// Columns of the read, in order: the own id if read, then every column whose
// value comes from the source. Read by name, except the cast sasl_mechanism
// column, whose name is the server's choice, read by its position here.
constexpr std::size_t read_position(const Table& table, std::size_t column) noexcept {
  std::size_t position = table.reads_own_id ? 1 : 0;
  for (std::size_t i = 0; i < column; ++i)
    if (table.columns[i].from == From::source) ++position;
  return position;
}

// Whether the insert answers with the new row's id ("User" and "Network"),
// which the rows under it are bound with.
constexpr bool returns_id(const Table& table) noexcept { return table.insert_sql.ends_with(" RETURNING id"); }

// Parameters of the insert: every column but the literal NULLs.
constexpr std::size_t insert_parameters(const Table& table) noexcept {
  std::size_t n = 0;
  for (const Column& c : table.columns)
    if (c.from != From::null) ++n;
  return n;
}

inline constexpr std::size_t max_parameters = 16;

// An identifier of the catalogue as statements derived from it write it.
inline std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The schema soju's tables live in. Statements other than the catalogue's
// own name tables by it, so the search path cannot put another in their way.
inline constexpr std::string_view schema = "public";

// A table of soju's schema, named by schema: public."Network".
inline std::string qualified(std::string_view table) { return std::string(schema) + "." + quoted(table); }

namespace detail {

inline constexpr std::array user_columns = {
    Column{"username", Type::text},       Column{"password", Type::text, true, true},
    Column{"admin", Type::boolean},       Column{"nick", Type::text, true},
    Column{"realname", Type::text, true}, Column{"enabled", Type::boolean},
    Column{"max_networks", Type::int4},
};

inline constexpr std::array network_columns = {
    Column{"user", Type::int4, false, false, From::new_user},
    Column{"name", Type::text, true},
    Column{"addr", Type::text},
    Column{"nick", Type::text, true},
    Column{"username", Type::text, true},
    Column{"realname", Type::text, true},
    Column{"certfp", Type::text, true},
    Column{"pass", Type::text, true, true},
    Column{"connect_commands", Type::text, true, true},  // e.g. NickServ IDENTIFY with its password
    Column{"sasl_mechanism", Type::sasl_mechanism, true},
    Column{"sasl_plain_username", Type::text, true},
    Column{"sasl_plain_password", Type::text, true, true},
    Column{"sasl_external_cert", Type::bytea, true, true},
    Column{"sasl_external_key", Type::bytea, true, true},
    Column{"auto_away", Type::boolean},
    Column{"enabled", Type::boolean},
};

inline constexpr std::array channel_columns = {
    Column{"network", Type::int4, false, false, From::new_network},
    Column{"name", Type::text},
    Column{"key", Type::text, true},
    Column{"detached", Type::boolean},
    Column{"detached_internal_msgid", Type::text, true},
    Column{"relay_detached", Type::int4},
    Column{"reattach_on", Type::int4},
    Column{"detach_after", Type::int4},
    Column{"detach_on", Type::int4},
};

inline constexpr std::array read_receipt_columns = {
    Column{"network", Type::int4, false, false, From::new_network},
    Column{"target", Type::text},
    Column{"timestamp", Type::timestamptz},
};

inline constexpr std::array delivery_receipt_columns = {
    Column{"network", Type::int4, false, false, From::new_network},
    Column{"target", Type::text},
    Column{"client", Type::text},
    Column{"internal_msgid", Type::text},
};

inline constexpr std::array network_subscription_columns = {
    Column{"created_at", Type::timestamptz},
    Column{"updated_at", Type::timestamptz},
    Column{"user", Type::int4, false, false, From::new_user},
    Column{"network", Type::int4, false, false, From::new_network},
    Column{"endpoint", Type::text},
    Column{"key_vapid", Type::text, true, true},
    Column{"key_auth", Type::text, true, true},
    Column{"key_p256dh", Type::text, true, true},
};

inline constexpr std::array user_subscription_columns = {
    Column{"created_at", Type::timestamptz},
    Column{"updated_at", Type::timestamptz},
    Column{"user", Type::int4, false, false, From::new_user},
    Column{"network", Type::int4, true, false, From::null},
    Column{"endpoint", Type::text},
    Column{"key_vapid", Type::text, true, true},
    Column{"key_auth", Type::text, true, true},
    Column{"key_p256dh", Type::text, true, true},
};

}  // namespace detail

inline constexpr Table user{
    .name = "User",
    .label = "User",
    .parent = Parent::none,
    .key = "username",
    .columns = detail::user_columns,
    .read_sql =
        "SELECT username, password, admin, nick, realname, enabled, max_networks FROM \"User\" "
        "WHERE username = $1",
    .insert_sql =
        "INSERT INTO \"User\" (username, password, admin, nick, realname, enabled, max_networks) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
};

inline constexpr Table network{
    .name = "Network",
    .label = "Network",
    .parent = Parent::user,
    .key = "user",
    .reads_own_id = true,
    .columns = detail::network_columns,
    .read_sql =
        "SELECT n.id, n.name, n.addr, n.nick, n.username, n.realname, n.certfp, n.pass, "
        "n.connect_commands, n.sasl_mechanism::text, n.sasl_plain_username, n.sasl_plain_password, "
        "n.sasl_external_cert, n.sasl_external_key, n.auto_away, n.enabled FROM \"Network\" n "
        "JOIN \"User\" u ON n.\"user\" = u.id WHERE u.username = $1 ORDER BY n.id",
    .insert_sql =
        "INSERT INTO \"Network\" (\"user\", name, addr, nick, username, realname, certfp, pass, "
        "connect_commands, sasl_mechanism, sasl_plain_username, sasl_plain_password, "
        "sasl_external_cert, sasl_external_key, auto_away, enabled) VALUES ($1, $2, $3, $4, $5, $6, "
        "$7, $8, $9, $10::sasl_mechanism, $11, $12, $13, $14, $15, $16) RETURNING id",
};

inline constexpr Table channel{
    .name = "Channel",
    .label = "Channel",
    .parent = Parent::network,
    .key = "network",
    .columns = detail::channel_columns,
    .read_sql =
        "SELECT name, key, detached, detached_internal_msgid, relay_detached, reattach_on, "
        "detach_after, detach_on FROM \"Channel\" WHERE network = $1",
    .insert_sql =
        "INSERT INTO \"Channel\" (network, name, key, detached, detached_internal_msgid, "
        "relay_detached, reattach_on, detach_after, detach_on) VALUES ($1, $2, $3, $4, $5, $6, $7, "
        "$8, $9)",
};

inline constexpr Table read_receipt{
    .name = "ReadReceipt",
    .label = "ReadReceipt",
    .parent = Parent::network,
    .key = "network",
    .columns = detail::read_receipt_columns,
    .read_sql = "SELECT target, timestamp FROM \"ReadReceipt\" WHERE network = $1",
    .insert_sql = "INSERT INTO \"ReadReceipt\" (network, target, timestamp) VALUES ($1, $2, $3)",
};

inline constexpr Table delivery_receipt{
    .name = "DeliveryReceipt",
    .label = "DeliveryReceipt",
    .parent = Parent::network,
    .key = "network",
    .columns = detail::delivery_receipt_columns,
    .read_sql = "SELECT target, client, internal_msgid FROM \"DeliveryReceipt\" WHERE network = $1",
    .insert_sql =
        "INSERT INTO \"DeliveryReceipt\" (network, target, client, internal_msgid) VALUES ($1, $2, "
        "$3, $4)",
};

inline constexpr Table network_subscription{
    .name = "WebPushSubscription",
    .label = "WebPushSubscription",
    .parent = Parent::network,
    .key = "network",
    .columns = detail::network_subscription_columns,
    .read_sql =
        "SELECT created_at, updated_at, endpoint, key_vapid, key_auth, key_p256dh FROM "
        "\"WebPushSubscription\" WHERE network = $1",
    .insert_sql =
        "INSERT INTO \"WebPushSubscription\" (created_at, updated_at, \"user\", network, endpoint, "
        "key_vapid, key_auth, key_p256dh) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
};

inline constexpr Table user_subscription{
    .name = "WebPushSubscription",
    .label = "WebPushSubscription (no network)",
    .parent = Parent::user,
    .key = "user",
    .network_less = true,
    .columns = detail::user_subscription_columns,
    .read_sql =
        "SELECT wps.created_at, wps.updated_at, wps.endpoint, wps.key_vapid, wps.key_auth, "
        "wps.key_p256dh FROM \"WebPushSubscription\" wps JOIN \"User\" u ON wps.\"user\" = u.id "
        "WHERE u.username = $1 AND wps.network IS NULL",
    .insert_sql =
        "INSERT INTO \"WebPushSubscription\" (created_at, updated_at, \"user\", network, endpoint, "
        "key_vapid, key_auth, key_p256dh) VALUES ($1, $2, $3, NULL, $4, $5, $6, $7)",
};

// Deletes the user from the source once everything is copied; what hangs
// off it follows the database's own rules.
inline constexpr std::string_view remove_user_sql = "DELETE FROM \"User\" WHERE username = $1";

// Every moved table, in the order digests and reports list them.
inline constexpr std::array<const Table*, 7> all = {
    &user, &network, &channel, &read_receipt, &delivery_receipt, &network_subscription, &user_subscription,
};

// The tables under one network, in the order a migration copies them.
inline constexpr std::array<const Table*, 4> under_network = {
    &channel,
    &delivery_receipt,
    &read_receipt,
    &network_subscription,
};

// The tables under the user without a network, copied by the forward
// migration after every network.
inline constexpr std::array<const Table*, 1> under_user = {&user_subscription};

// Checks every statement of the catalogue can rely on at compile time.
constexpr bool well_formed(const Table& t) {
  if (t.columns.empty() || insert_parameters(t) > max_parameters) return false;
  if (t.name.find_first_of(",\"") != std::string_view::npos) return false;  // listed comma-separated
  // Compared by label: under the sanitizers, addresses are not constants.
  if ((t.parent == Parent::none) != (t.label == user.label)) return false;
  // The rows that others are tied to by id ("User", "Network") are the ones whose insert answers with it.
  if ((t.parent == Parent::none || t.reads_own_id) != returns_id(t)) return false;
  bool keyed = t.parent == Parent::none;
  for (const Column& c : t.columns) {
    if (c.from == From::new_network && t.parent != Parent::network) return false;
    if (c.from == From::null && !t.network_less) return false;
    if (c.name == t.key) keyed = true;
  }
  return keyed;
}
static_assert([] {
  for (const Table* t : all)
    if (!well_formed(*t)) return false;
  return true;
}());

}  // namespace brindle::migrate::tables
