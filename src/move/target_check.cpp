/*
 * Finds out ahead of a move what would make the target refuse the user's rows or hold them
 * differently. check_target derives from the catalogue and the history plan a list of
 * WrittenTable, then holds it against the target's own columns, unique indexes, sequences and
 * privileges. When the user is in the target already the two copies are compared; otherwise the
 * rows to come are tested. Findings gather in one TargetCheck and the work goes on, while a failed
 * query ends it, save when reading the target's copy. Statements over the source's rows share the
 * alias t, the nets CTE and Scope's parameters.
 */
#include "target_check.hpp"

#include "converge.hpp"
#include "message_ids.hpp"

#include "migrate/carried_tables.hpp"
#include "migrate/tables.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
namespace carried = migrate::carried;
using tables::qualified;
using tables::quoted;

using Failed = std::unexpected<SideError>;

// Tags a database error with the side it came from. The result converts to the failed state of any
// std::expected whose error is SideError, so coroutines with different value types can all return
// it.
Failed on_source(pg::Error e) { return Failed(SideError{"source", std::move(e)}); }
Failed on_target(pg::Error e) { return Failed(SideError{"target", std::move(e)}); }

// Its version, and whether a session of the same role would be allowed to write.
constexpr std::string_view server_sql =
    "SELECT pg_catalog.current_setting('server_version') AS version, "
    "NOT pg_catalog.pg_is_in_recovery() AND pg_catalog.current_setting('default_transaction_read_only') "
    "OPERATOR(pg_catalog.<>) 'on' AS writable";

// The columns of the tables named in $1 (comma-separated, resolved on the
// search path as a move's statements resolve them); `required`: NOT NULL
// with no default, neither identity nor generated, so an insert must name it;
// `max_length`: the characters a varchar(n) takes.
constexpr std::string_view columns_sql = R"(
SELECT c.relname::pg_catalog.text AS table_name, a.attname::pg_catalog.text AS column_name,
       (a.attnotnull AND NOT a.atthasdef AND a.attidentity OPERATOR(pg_catalog.=) ''
        AND a.attgenerated OPERATOR(pg_catalog.=) '') AS required,
       a.attnotnull AS not_null, t.typtype OPERATOR(pg_catalog.=) 'e' AS is_enum,
       CASE WHEN a.atttypid OPERATOR(pg_catalog.=) 'pg_catalog.varchar'::pg_catalog.regtype
                 AND a.atttypmod OPERATOR(pg_catalog.>) 4
            THEN a.atttypmod OPERATOR(pg_catalog.-) 4 END AS max_length
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid
JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) a.atttypid
WHERE c.oid OPERATOR(pg_catalog.=) ANY (SELECT pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(n))
    FROM pg_catalog.unnest(pg_catalog.string_to_array($1, ',')) AS n)
  AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
)";

// The labels of an enumerated column's type ($1 table, $2 column).
constexpr std::string_view labels_sql = R"(
SELECT e.enumlabel::pg_catalog.text AS label
FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_enum e ON e.enumtypid OPERATOR(pg_catalog.=) a.atttypid
WHERE a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident($1))
  AND a.attname OPERATOR(pg_catalog.=) $2::pg_catalog.name AND NOT a.attisdropped
)";

// The plain unique indexes (no predicate, no expression) of the tables in
// $1, one row per key column in order.
constexpr std::string_view unique_sql = R"(
SELECT c.relname::pg_catalog.text AS table_name,
       i.indexrelid::pg_catalog.regclass::pg_catalog.text AS index_name,
       a.attname::pg_catalog.text AS column_name
FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid OPERATOR(pg_catalog.=) i.indrelid
CROSS JOIN LATERAL pg_catalog.unnest(i.indkey::pg_catalog.int2[]) WITH ORDINALITY AS k(attnum, pos)
JOIN pg_catalog.pg_attribute a
  ON a.attrelid OPERATOR(pg_catalog.=) i.indrelid AND a.attnum OPERATOR(pg_catalog.=) k.attnum
WHERE i.indisunique AND i.indpred IS NULL AND i.indexprs IS NULL
  AND k.pos OPERATOR(pg_catalog.<=) i.indnkeyatts
  AND c.oid OPERATOR(pg_catalog.=) ANY (SELECT pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(n))
    FROM pg_catalog.unnest(pg_catalog.string_to_array($1, ',')) AS n)
ORDER BY 2, k.pos
)";

// Of the privileges in $2 on the tables in $1 (comma-separated lists of the
// same length), those this session's role lacks, on tables that exist.
constexpr std::string_view privileges_sql = R"(
SELECT x.n AS table_name, x.p AS privilege
FROM ROWS FROM (pg_catalog.unnest(pg_catalog.string_to_array($1, ',')),
               pg_catalog.unnest(pg_catalog.string_to_array($2, ','))) AS x(n, p)
WHERE pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(x.n)) IS NOT NULL
  AND NOT pg_catalog.has_table_privilege(pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(x.n)), x.p)
)";

// The sequences giving ids to the tables in $1 that this session's role may
// not take values from (identity columns need no privilege of their own).
constexpr std::string_view sequences_sql = R"(
SELECT s.seq AS sequence_name
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid
CROSS JOIN LATERAL (SELECT pg_catalog.pg_get_serial_sequence(c.oid::pg_catalog.regclass::pg_catalog.text,
                                                              a.attname::pg_catalog.text) AS seq) s
WHERE c.oid OPERATOR(pg_catalog.=) ANY (SELECT pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(n))
    FROM pg_catalog.unnest(pg_catalog.string_to_array($1, ',')) AS n)
  AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped AND a.attidentity OPERATOR(pg_catalog.=) ''
  AND s.seq IS NOT NULL AND NOT pg_catalog.has_sequence_privilege(s.seq, 'USAGE')
  AND NOT pg_catalog.has_sequence_privilege(s.seq, 'UPDATE')
ORDER BY 1
)";

// Where the id sequence of table $1 (its qualified name) stands: the id it
// gives next (NULL when this role may not read it) and the step.
constexpr std::string_view next_id_sql = R"(
WITH s AS (SELECT pg_catalog.pg_get_serial_sequence($1, 'id')::pg_catalog.regclass AS seq)
SELECT s.seq::pg_catalog.text AS sequence_name,
       CASE WHEN pg_catalog.has_sequence_privilege(s.seq, 'SELECT')
                 OR pg_catalog.has_sequence_privilege(s.seq, 'USAGE')
            THEN COALESCE(pg_catalog.pg_sequence_last_value(s.seq) OPERATOR(pg_catalog.+) p.seqincrement,
                          p.seqstart)::pg_catalog.text END AS next_id,
       p.seqincrement::pg_catalog.text AS step
FROM s JOIN pg_catalog.pg_sequence p ON p.seqrelid OPERATOR(pg_catalog.=) s.seq
)";

// The user's networks a move takes: $1 username, $2 the kept network or NULL.
constexpr std::string_view nets_cte =
    R"(WITH nets AS (SELECT n.id FROM public."Network" n JOIN public."User" u ON n."user" OPERATOR(pg_catalog.=) u.id )"
    "WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text "
    "AND ($2::pg_catalog.int4 IS NULL OR n.id OPERATOR(pg_catalog.=) $2::pg_catalog.int4)) ";

// How a value is compared between the two databases: as text, except byte
// strings (hex, whatever bytea_output) and instants (epoch, whatever TimeZone).
enum class Kind { plain, bytes, instant };

// One column a move writes. `copied` decides whether the source's values can be tested against the
// target's column: a column that gets its value elsewhere, such as the new id of a parent, says
// nothing about the row that will arrive.
struct Written {
  // A view of the name held by the catalogue or the history plan's carried table, which therefore
  // must outlive this list.
  std::string_view name;
  Kind kind = Kind::plain;
  bool copied = false;  // its value is the source row's
  // Keeps the column out of check_labels, whose findings show the value itself; check_values
  // reports only counts and colliding_rows only hashes, so those still cover it.
  bool secret = false;
};

// A target table a move inserts into, with the columns it writes and the
// conditions (on alias t, in the source) selecting the rows it takes there.
struct WrittenTable {
  // The unquoted name, also the key by which table_named() merges several catalogue entries for
  // one table.
  std::string_view name;
  bool library = true;  // false: carried around the library's migration
  std::vector<Written> columns;
  // A row is taken when it meets at least one of these; source_rows() joins them with OR.
  std::vector<std::string> scopes;
  std::int32_t rows = 0;  // the user's rows a move inserts

  // Null when a move does not write the column. The pointer goes into `columns`, so a later add()
  // may leave it dangling.
  const Written* column(std::string_view n) const {
    for (const Written& c : columns)
      if (c.name == n) return &c;
    return nullptr;
  }
  // The first description of a column stands. A table listed twice in the catalogue, or a user
  // column both listed there and carried, is thus still written down once, with the kind and the
  // `copied` flag it was first given.
  void add(Written c) {
    if (column(c.name) == nullptr) columns.push_back(c);
  }
};

// Types other than bytea and timestamptz compare by their plain text cast. The overload below does
// the same for the carried tables, which have a type enumeration of their own.
Kind kind_of(tables::Type t) {
  return t == tables::Type::bytea         ? Kind::bytes
         : t == tables::Type::timestamptz ? Kind::instant
                                          : Kind::plain;
}
Kind kind_of(carried::Type t) {
  return t == carried::Type::bytea         ? Kind::bytes
         : t == carried::Type::timestamptz ? Kind::instant
                                           : Kind::plain;
}

// The condition that column `key` of alias t holds the id of the user named in $1. It does not
// look at the kept network, so rows that hang on the user are taken whichever networks move.
std::string of_user(std::string_view key) {
  return "t." + quoted(key) + " OPERATOR(pg_catalog.=) ANY (SELECT id FROM " + qualified(tables::user.name) +
         " WHERE " + quoted(tables::user.key) + " OPERATOR(pg_catalog.=) $1::pg_catalog.text)";
}
// The condition that column `key` of alias t holds one of the moved networks. It names the CTE, so
// the statement using it must begin with nets_cte, which also applies the kept network in $2.
std::string of_networks(std::string_view key) {
  return "t." + quoted(key) + " OPERATOR(pg_catalog.=) ANY (SELECT id FROM nets)";
}

// Finds the entry for `name` or appends one. The reference is good only until the next call, since
// appending may move the vector's elements. `library` counts only when the entry is made: a table
// the library writes keeps true even if it is asked for again as a carried one.
WrittenTable& table_named(std::vector<WrittenTable>& all, std::string_view name, bool library) {
  for (WrittenTable& t : all)
    if (t.name == name) return t;
  all.push_back({name, library, {}, {}, 0});
  return all.back();
}

// What a move writes, derived from the catalogue of moved tables and the
// carried tables both databases have.
std::vector<WrittenTable> written_tables(const Inventory& inventory, const HistoryPlan& history) {
  // The library's tables go in first, so that an entry shared with a carried table stays marked as
  // the library's and its absence from the target is reported.
  std::vector<WrittenTable> out;
  for (const tables::Table* t : tables::all) {
    // In a reverse move these catalogue entries add neither a scope nor rows, so a table known
    // only through them is not checked at all.
    if (t->network_less && inventory.reverse()) continue;
    WrittenTable& w = table_named(out, t->name, true);
    // Only a column filled from the source counts as copied; one the catalogue fills in another
    // way is written, but its source value is not tested.
    for (const tables::Column& c : t->columns)
      w.add({c.name, kind_of(c.type), c.from == tables::From::source, c.secret});
    std::string scope;
    // The order of these cases matters. The network table must be met before the last branch,
    // which would select by the user alone and take in networks other than the kept one.
    if (t->parent == tables::Parent::none)
      scope = "t." + quoted(t->key) + " OPERATOR(pg_catalog.=) $1::pg_catalog.text";
    else if (t == &tables::network)
      scope = of_networks("id");
    else if (t->parent == tables::Parent::network)
      scope = of_networks(t->key);
    else
      scope = of_user(t->key);
    // Where an entry writes a column as NULL, it takes only the source rows that are NULL there.
    // This keeps apart two entries over one table, such as rows with a network and rows without.
    for (const tables::Column& c : t->columns)
      if (c.from == tables::From::null) scope += " AND t." + quoted(c.name) + " IS NULL";
    w.scopes.push_back(std::move(scope));
    // Added rather than set, because several entries may feed one table: entries of 40 and 2 rows
    // make 42 rows to insert, and so 42 ids to draw.
    w.rows += inventory.moves.rows(t->label);
  }
  // The user columns carried beside the library's own insert join the user's entry, so they get
  // the same checks for presence, labels and values.
  WrittenTable& user = table_named(out, tables::user.name, true);
  for (const carried::Column* c : history.user_columns) user.add({c->name, kind_of(c->type), true, false});

  // history.columns runs parallel to history.tables: columns[i] are the columns carried for
  // tables[i].
  for (std::size_t i = 0; i < history.tables.size(); ++i) {
    const carried::Table* t = history.tables[i];
    WrittenTable& w = table_named(out, t->name, false);
    // The key is written but not copied, as the parent gets a new id in the target. Listing it
    // keeps it from being reported as a required column no one fills, and a unique index that
    // contains it is passed over.
    w.add({t->key, Kind::plain, false, false});
    for (const carried::Column* c : history.columns[i]) w.add({c->name, kind_of(c->type), true, false});
    switch (t->parent) {
      case carried::Parent::user: w.scopes.push_back(of_user(t->key)); break;
      case carried::Parent::network: w.scopes.push_back(of_networks(t->key)); break;
      // These rows are two steps from a network: their key holds the id of a message target, and
      // that row's own key holds the network. Hence the inner query through message_target down to
      // nets.
      case carried::Parent::message_target:
        w.scopes.push_back("t." + quoted(t->key) + " OPERATOR(pg_catalog.=) ANY (SELECT mt.id FROM " +
                           qualified(carried::message_target.name) + " mt WHERE mt." +
                           quoted(carried::message_target.key) +
                           " OPERATOR(pg_catalog.=) ANY (SELECT id FROM nets))");
        break;
    }
    w.rows = inventory.moves.rows(t->name);
  }
  return out;
}

// The SQL text form of a column of alias t. Both databases must build it the same way for their
// hashes to agree; the bytes 01 and ff, for instance, become '01ff' on either side.
std::string compared(const Written& c) {
  const std::string column = "t." + quoted(c.name);
  switch (c.kind) {
    case Kind::bytes: return "pg_catalog.encode(" + column + ", 'hex')";
    case Kind::instant: return "EXTRACT(epoch FROM " + column + ")::pg_catalog.text";
    case Kind::plain: break;
  }
  return column + "::pg_catalog.text";
}

// The source's rows a move takes into `t`, as a FROM clause with its conditions.
std::string source_rows(const WrittenTable& t) {
  // The outer parentheses let callers append further conditions with AND. Scopes a and b give
  // WHERE ((a) OR (b)); without the outer pair, an added AND c would bind to b alone and let every
  // row of a through. At least one scope is needed, or the parentheses stand empty and the SQL is
  // invalid.
  std::string where;
  for (const std::string& s : t.scopes) where += (where.empty() ? "(" : " OR (") + s + ")";
  return "FROM " + qualified(t.name) + " t WHERE (" + where + ")";
}

// The list the catalogue queries split at commas. Names go in unquoted, since those queries quote
// them, and a name containing a comma would be split in two.
std::string names_of(const std::vector<WrittenTable>& all) {
  std::string out;
  for (const WrittenTable& t : all) out += (out.empty() ? "" : ",") + std::string(t.name);
  return out;
}

// What the target says of one column. `required` is narrower than `not_null`: a NOT NULL column
// with a default may be left out of an insert, yet still refuses an explicit NULL.
struct TargetColumn {
  bool required = false;
  bool not_null = false;
  bool is_enum = false;
  // Empty for a column that is not a varchar with a stated length.
  std::optional<std::int32_t> max_length;
};
using TargetColumns = std::map<std::string, std::map<std::string, TargetColumn, std::less<>>, std::less<>>;

// Maps table to column to its properties. A table the target lacks yields no rows and so has no
// entry, which is how check_target sees that it is missing.
asio::awaitable<std::expected<TargetColumns, pg::Error>> read_target_columns(pg::Client& target,
                                                                             const std::string& names) {
  const std::array<pg::Param, 1> params = {pg::param(names)};
  auto r = co_await target.query(columns_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  TargetColumns out;
  for (const pg::Row row : *r) {
    auto table = row.get<std::string>("table_name");
    auto column = row.get<std::string>("column_name");
    auto required = row.get<bool>("required");
    auto not_null = row.get<bool>("not_null");
    auto is_enum = row.get<bool>("is_enum");
    // NULL is an ordinary answer here, so there are two layers: the outer one fails on a read
    // error, the inner one is empty when the column has no limit.
    auto max_length = row.get<std::optional<std::int32_t>>("max_length");
    if (!table) co_return std::unexpected(std::move(table.error()));
    if (!column) co_return std::unexpected(std::move(column.error()));
    if (!required) co_return std::unexpected(std::move(required.error()));
    if (!not_null) co_return std::unexpected(std::move(not_null.error()));
    if (!is_enum) co_return std::unexpected(std::move(is_enum.error()));
    if (!max_length) co_return std::unexpected(std::move(max_length.error()));
    // The values must stand in the order of TargetColumn's fields; three of them are bool, so a
    // swap would still compile.
    out[*table][*column] = {*required, *not_null, *is_enum, *max_length};
  }
  co_return out;
}

// One unique index, its columns in key order.
struct UniqueIndex {
  std::string table;
  std::vector<std::string> columns;
};

// Keyed by index name. Primary keys come along too, being unique indexes; one over an id the move
// does not copy is dropped later, in check_target.
asio::awaitable<std::expected<std::map<std::string, UniqueIndex>, pg::Error>> read_unique_indexes(
    pg::Client& target, const std::string& names) {
  const std::array<pg::Param, 1> params = {pg::param(names)};
  auto r = co_await target.query(unique_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::map<std::string, UniqueIndex> out;
  for (const pg::Row row : *r) {
    auto table = row.get<std::string>("table_name");
    auto index = row.get<std::string>("index_name");
    auto column = row.get<std::string>("column_name");
    if (!table) co_return std::unexpected(std::move(table.error()));
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (!column) co_return std::unexpected(std::move(column.error()));
    // The first row of an index creates its entry and later ones extend it. The query orders by
    // index and key position, so an index over (a, b) arrives as two rows and ends as the columns
    // a, b.
    UniqueIndex& u = out[*index];
    u.table = std::move(*table);
    u.columns.push_back(std::move(*column));
  }
  co_return out;
}

// `writable` is judged from recovery and the session default, not by trying a write.
struct Server {
  std::string version;
  bool writable = true;
};

asio::awaitable<std::expected<Server, pg::Error>> read_server(pg::Client& client) {
  auto r = co_await client.query_one(server_sql);
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto version = (*r)[0].get<std::string>("version");
  if (!version) co_return std::unexpected(std::move(version.error()));
  auto writable = (*r)[0].get<bool>("writable");
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  co_return Server{std::move(*version), *writable};
}

// "no INSERT on \"Channel\"" for each privilege of `wanted` (table, privilege) the session lacks.
asio::awaitable<std::expected<std::vector<std::string>, pg::Error>> lacking_privileges(
    pg::Client& client, const std::vector<std::pair<std::string_view, std::string_view>>& wanted) {
  // Two lists matched by position: SELECT and INSERT wanted on one table T become "T,T" and
  // "SELECT,INSERT". Both must grow together, or a privilege would be asked of the wrong table.
  std::string names, privileges;
  for (const auto& [table, privilege] : wanted) {
    names += (names.empty() ? "" : ",") + std::string(table);
    privileges += (privileges.empty() ? "" : ",") + std::string(privilege);
  }
  const std::array<pg::Param, 2> params = {pg::param(names), pg::param(privileges)};
  auto r = co_await client.query(privileges_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<std::string> out;
  // Tables that do not exist give no row here; check_target reports a missing library table as
  // lacking instead.
  for (const pg::Row row : *r) {
    auto table = row.get<std::string>("table_name");
    auto privilege = row.get<std::string>("privilege");
    if (!table) co_return std::unexpected(std::move(table.error()));
    if (!privilege) co_return std::unexpected(std::move(privilege.error()));
    out.push_back("no " + *privilege + " on " + tables::quoted(*table));
  }
  co_return out;
}

// Each sequence behind the named tables from which this role may take no value. Either USAGE or
// UPDATE is enough to take one, so only a role with neither is reported.
asio::awaitable<std::expected<std::vector<std::string>, pg::Error>> lacking_sequences(
    pg::Client& client, const std::string& names) {
  const std::array<pg::Param, 1> params = {pg::param(names)};
  auto r = co_await client.query(sequences_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::vector<std::string> out;
  for (const pg::Row row : *r) {
    auto sequence = row.get<std::string>("sequence_name");
    if (!sequence) co_return std::unexpected(std::move(sequence.error()));
    out.push_back("no USAGE on the sequence " + *sequence);
  }
  co_return out;
}

// The source's answer is first in the pair and the target's second. The source is asked first, so
// if both would fail it is the source's error that is returned.
asio::awaitable<std::expected<std::pair<Server, Server>, SideError>> read_servers(pg::Client& source,
                                                                                  pg::Client& target) {
  auto s = co_await read_server(source);
  if (!s) co_return on_source(std::move(s.error()));
  auto t = co_await read_server(target);
  if (!t) co_return on_target(std::move(t.error()));
  co_return std::pair(std::move(*s), std::move(*t));
}

// The parameters of a statement over source_rows(): username, kept network, network-less rows too.
struct Scope {
  std::string_view username;
  // Empty is sent as NULL, for which nets_cte lets all of the user's networks through.
  std::optional<std::int32_t> kept;
  bool network_less = true;

  std::array<pg::Param, 3> params() const {
    return {pg::param(username), pg::param(kept), pg::param(network_less)};
  }
};

// Labels of the user's rows in an enumerated column that the target's type lacks.
asio::awaitable<std::expected<void, SideError>> check_labels(pg::Client& source, pg::Client& target,
                                                             const WrittenTable& t, const Written& c,
                                                             const Scope& scope, TargetCheck& check) {
  // Casting to text makes this work whatever type the source gives the column, an enumeration or
  // plain text. NULLs are left out because they need no label, and grouping gives each label once
  // with its count.
  const std::string used_sql = std::string(nets_cte) + "SELECT t." + quoted(c.name) +
                               "::pg_catalog.text AS label, pg_catalog.count(*)::pg_catalog.int4 AS rows " +
                               source_rows(t) + " AND t." + quoted(c.name) +
                               " IS NOT NULL GROUP BY 1 ORDER BY 1";
  const auto params = scope.params();
  auto used = co_await source.query(used_sql, params);
  if (!used) co_return on_source(std::move(used.error()));
  const std::array<pg::Param, 2> label_params = {pg::param(t.name), pg::param(c.name)};
  auto known = co_await target.query(labels_sql, label_params);
  if (!known) co_return on_target(std::move(known.error()));
  // Held in memory so that the target is asked once for its labels, however many the source uses.
  std::set<std::string, std::less<>> labels;
  for (const pg::Row row : *known) {
    auto label = row.get<std::string>("label");
    if (!label) co_return on_target(std::move(label.error()));
    labels.insert(std::move(*label));
  }
  for (const pg::Row row : *used) {
    auto label = row.get<std::string>("label");
    auto rows = row.get<std::int32_t>("rows");
    if (!label) co_return on_source(std::move(label.error()));
    if (!rows) co_return on_source(std::move(rows.error()));
    // An unknown label is a finding, not an error. If the source uses a in 5 rows and b in 3, and
    // the target knows only a, one entry for b with 3 rows is added.
    if (!labels.contains(*label))
      check.unknown_labels.push_back({quoted(t.name) + "." + std::string(c.name), std::move(*label), *rows});
  }
  co_return std::expected<void, SideError>{};
}

// A row's key as both databases hash it: SHA-256 of its values' JSON array,
// so the source's values (secrets among them) never reach the target.
std::string key_hash(const std::vector<const Written*>& key) {
  // The JSON array keeps the values apart: ("ab", "c") and ("a", "bc") would be the same text if
  // simply joined, but hash differently as arrays. The order of `key` is part of the hash, so one
  // `key` must serve both databases.
  std::string values;
  for (const Written* c : key) values += (values.empty() ? "" : ", ") + compared(*c);
  return "pg_catalog.encode(pg_catalog.sha256(pg_catalog.convert_to(pg_catalog.jsonb_build_array(" + values +
         ")::pg_catalog.text, 'UTF8')), 'hex')";
}

// How many of the user's rows a unique index of the target already holds.
asio::awaitable<std::expected<std::int32_t, SideError>> colliding_rows(pg::Client& source, pg::Client& target,
                                                                       const WrittenTable& t,
                                                                       const std::vector<const Written*>& key,
                                                                       const Scope& scope) {
  // Each condition starts with AND, so the text can follow source_rows() as well as the WHERE true
  // of the target's statement.
  std::string present;  // NULLs never collide
  for (const Written* c : key) present += " AND t." + quoted(c->name) + " IS NOT NULL";
  const std::string hash = key_hash(key);
  // All hashes come back as one JSON array in a single row, which then travels to the target as a
  // single parameter. COALESCE is needed because jsonb_agg over no rows gives NULL.
  const std::string source_sql = std::string(nets_cte) + "SELECT COALESCE(pg_catalog.jsonb_agg(" + hash +
                                 "), '[]'::pg_catalog.jsonb)::pg_catalog.text AS v " + source_rows(t) +
                                 present;
  const auto params = scope.params();
  auto from = co_await source.query_one(source_sql, params);
  if (!from) co_return on_source(std::move(from.error()));
  auto list = (*from)[0].get<std::string>("v");
  if (!list) co_return on_source(std::move(list.error()));
  // No source row has a complete key, so the target need not be asked.
  if (*list == "[]") co_return 0;
  // Counts the target's rows whose hash is in the list. With source hashes h1, h2 and h3, and h2
  // held by a target row, the answer is 1.
  const std::string target_sql =
      "SELECT pg_catalog.count(*)::pg_catalog.int4 AS rows FROM " + qualified(t.name) + " t WHERE true" +
      present + " AND " + hash +
      " OPERATOR(pg_catalog.=) ANY (SELECT "
      "pg_catalog.jsonb_array_elements_text($1::pg_catalog.text::pg_catalog.jsonb))";
  const std::array<pg::Param, 1> list_param = {pg::param(*list)};
  auto there = co_await target.query_one(target_sql, list_param);
  if (!there) co_return on_target(std::move(there.error()));
  auto rows = (*there)[0].get<std::int32_t>("rows");
  if (!rows) co_return on_target(std::move(rows.error()));
  co_return *rows;
}

// The user's values in `t` that the target's columns refuse: NULL where it
// says NOT NULL, text longer than its varchar(n) takes. One statement.
asio::awaitable<std::expected<void, SideError>> check_values(
    pg::Client& source, const WrittenTable& t, const std::map<std::string, TargetColumn, std::less<>>& there,
    const Scope& scope, TargetCheck& check) {
  // Parallel lists: findings[i] is the wording for conditions[i], whose count comes back as column
  // i. Push to both or to neither.
  std::vector<std::string> conditions, findings;
  for (const Written& c : t.columns) {
    const auto column = there.find(c.name);
    // A value not taken from the source cannot be tested there, and a column the target lacks is
    // already dealt with by the caller.
    if (!c.copied || column == there.end()) continue;
    const std::string name = "t." + quoted(c.name);
    const std::string shown = quoted(t.name) + "." + std::string(c.name);
    if (column->second.not_null) {
      conditions.push_back(name + " IS NULL");
      findings.push_back(shown + " NULL");
    }
    // char_length counts characters, as varchar(n) does, not bytes. A column can fail both tests,
    // on different rows, and then gives two findings.
    if (column->second.max_length && c.kind == Kind::plain) {
      conditions.push_back("pg_catalog.char_length(" + name + "::pg_catalog.text) OPERATOR(pg_catalog.>) " +
                           std::to_string(*column->second.max_length));
      findings.push_back(shown + " longer than " + std::to_string(*column->second.max_length) +
                         " characters");
    }
  }
  if (conditions.empty()) co_return std::expected<void, SideError>{};
  std::string counts;
  // One FILTER count for each condition lets a single pass over the rows answer them all: two
  // conditions give the columns c0 and c1.
  for (std::size_t i = 0; i < conditions.size(); ++i)
    counts += (i == 0 ? "" : ", ") + ("pg_catalog.count(*) FILTER (WHERE " + conditions[i] +
                                      ")::pg_catalog.int4 AS c" + std::to_string(i));
  const auto params = scope.params();
  // An aggregate without GROUP BY returns exactly one row even when no source row matches, which
  // is what query_one relies on.
  auto r =
      co_await source.query_one(std::string(nets_cte) + "SELECT " + counts + " " + source_rows(t), params);
  if (!r) co_return on_source(std::move(r.error()));
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    // Read by position, so the select list must keep the order of `conditions`.
    auto rows = (*r)[0].at<std::int32_t>(static_cast<int>(i));
    if (!rows) co_return on_source(std::move(rows.error()));
    if (*rows > 0)
      check.refused_values.push_back(findings[i] + " (" + std::to_string(*rows) +
                                     (*rows == 1 ? " row)" : " rows)"));
  }
  co_return std::expected<void, SideError>{};
}

// Of the ids `t`'s sequence would give the user's rows, those the target's
// table holds already.
asio::awaitable<std::expected<std::optional<SequenceBehind>, pg::Error>> sequence_behind(
    pg::Client& target, const WrittenTable& t) {
  // Passed as a parameter in its qualified, quoted form, because pg_get_serial_sequence parses its
  // first argument as an identifier.
  const std::string table = qualified(t.name);
  const std::array<pg::Param, 1> name = {pg::param(table)};
  auto seq = co_await target.query(next_id_sql, name);
  if (!seq) co_return std::unexpected(std::move(seq.error()));
  if (seq->empty()) co_return std::nullopt;  // no sequence gives its ids
  auto sequence = (*seq)[0].get<std::string>("sequence_name");
  // Ids travel as text both ways and are cast to int8 in the SQL. Reading the last value does not
  // advance the sequence, so the check uses up no ids.
  auto next = (*seq)[0].get<std::optional<std::string>>("next_id");
  auto step = (*seq)[0].get<std::string>("step");
  if (!sequence) co_return std::unexpected(std::move(sequence.error()));
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (!step) co_return std::unexpected(std::move(step.error()));
  if (!*next) co_return std::nullopt;  // not readable: its privileges are reported
  // Lists the ids about to be given, from next to next + (rows - 1) * step. With next 101, step 1
  // and 5 rows these are 101 to 105; if the table holds 103 and 105, `taken` is 2. The caller
  // passes only tables with rows to insert, as zero rows would make the series empty.
  const std::string taken_sql =
      "SELECT pg_catalog.count(*)::pg_catalog.int4 AS taken FROM " + table +
      " t WHERE t.id OPERATOR(pg_catalog.=) ANY (SELECT pg_catalog.generate_series($1::pg_catalog.text::"
      "pg_catalog.int8, $1::pg_catalog.text::pg_catalog.int8 OPERATOR(pg_catalog.+) "
      "($2::pg_catalog.int4 OPERATOR(pg_catalog.-) 1) OPERATOR(pg_catalog.*) "
      "$3::pg_catalog.text::pg_catalog.int8, "
      "$3::pg_catalog.text::pg_catalog.int8))";
  const std::array<pg::Param, 3> params = {pg::param(**next), pg::param(t.rows), pg::param(*step)};
  auto taken = co_await target.query_one(taken_sql, params);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  auto n = (*taken)[0].get<std::int32_t>("taken");
  if (!n) co_return std::unexpected(std::move(n.error()));
  // Being behind ids that this move would not reach is not reported.
  if (*n == 0) co_return std::nullopt;
  co_return SequenceBehind{quoted(t.name), std::move(*sequence), std::move(**next), *n, t.rows};
}

}  // namespace

// Runs the whole check. Its order matters in places: in_target must be known before the tables are
// gone through, since it switches off the tests on rows to come, and the target's columns must be
// read before the tests that look them up.
asio::awaitable<std::expected<TargetCheck, SideError>> check_target(pg::Client& source, pg::Client& target,
                                                                    const Inventory& inventory,
                                                                    const HistoryPlan& history) {
  TargetCheck check;
  auto servers = co_await read_servers(source, target);
  if (!servers) co_return Failed(std::move(servers.error()));
  check.source_version = servers->first.version;
  check.target_version = servers->second.version;

  // An entry without a column stands for the whole table, so it is shown as "table (why)" rather
  // than "table.column (why)".
  for (const auto& m : history.not_carried)
    check.not_carried.push_back(m.table + (m.column.empty() ? "" : "." + m.column) + " (" + m.why + ")");
  check.filled_by_default = history.filled;

  // inventory.kept is a position in inventory.networks, not an id. With networks of ids 7 and 12
  // and kept at 1, the parameter sent is 12.
  const Scope scope{inventory.username,
                    inventory.kept ? std::optional(inventory.networks[*inventory.kept].id) : std::nullopt,
                    !inventory.reverse()};
  auto present = co_await user_present(target, inventory.username);
  if (!present) co_return on_target(std::move(present.error()));
  check.in_target = *present;
  if (check.in_target) {
    // Compared as a move run again compares it.
    auto expected = co_await source_copy(source, inventory, &history);
    if (!expected) co_return on_source(std::move(expected.error()));
    auto copy = co_await target_copy(target, inventory, &history);
    // Unlike other failed queries, this one is kept as a finding: the rest of the check still
    // runs, and `differing` is left unfilled.
    if (!copy)
      check.copy_error = std::move(copy.error());
    else
      check.differing = migrate::differing_tables(*expected, *copy);
  }

  const std::vector<WrittenTable> written = written_tables(inventory, history);
  const std::string names = names_of(written);
  auto columns = co_await read_target_columns(target, names);
  if (!columns) co_return on_target(std::move(columns.error()));
  auto unique = co_await read_unique_indexes(target, names);
  if (!unique) co_return on_target(std::move(unique.error()));

  for (const WrittenTable& t : written) {
    const auto there = columns->find(t.name);
    // Only a table the library writes counts as lacking; a carried one is passed over. The later
    // tests on this table need its columns, so both cases go on to the next table.
    if (there == columns->end()) {
      if (t.library) check.lacking.push_back(quoted(t.name));
      continue;
    }
    for (const Written& c : t.columns) {
      const auto column = there->second.find(c.name);
      if (column == there->second.end()) {
        if (t.library) check.lacking.push_back(quoted(t.name) + "." + std::string(c.name));
        continue;
      }
      // Labels are compared only where rows will arrive with the source's own value. Secret
      // columns are left out because a finding would show that value.
      if (column->second.is_enum && c.copied && !c.secret && t.rows > 0 && !check.in_target) {
        if (auto e = co_await check_labels(source, target, t, c, scope, check); !e)
          co_return Failed(std::move(e.error()));
      }
    }
    // Missing tables and columns are reported above even when the user has no rows there; what
    // follows matters only to rows that will be inserted.
    if (t.rows == 0) continue;
    if (!check.in_target) {
      if (auto e = co_await check_values(source, t, there->second, scope, check); !e)
        co_return Failed(std::move(e.error()));
    }
    // Goes through the target's columns rather than the move's, to find those an insert would have
    // to name but the move does not write.
    for (const auto& [name, column] : there->second)
      if (column.required && t.column(name) == nullptr) check.required.push_back(quoted(t.name) + "." + name);
    // pg_get_serial_sequence raises an error for a column that does not exist, so a table without
    // an id must not reach sequence_behind.
    if (!check.in_target && there->second.contains("id")) {
      auto behind = co_await sequence_behind(target, t);
      if (!behind) co_return on_target(std::move(behind.error()));
      if (*behind) check.sequences_behind.push_back(std::move(**behind));
    }
  }

  // The message ids the rewrite would not keep, as the move foresees them.
  if (!check.in_target) {
    auto unkept = co_await foresee_message_ids(source, target, inventory, history);
    if (!unkept) co_return Failed(std::move(unkept.error()));
    check.unkept_ids = std::move(*unkept);
  }

  // A unique index over columns a move copies can refuse a row that another
  // user holds already; one over a parent's key cannot, the parent being new.
  if (!check.in_target) {
    for (const auto& [index, u] : *unique) {
      const auto t = std::find_if(written.begin(), written.end(),
                                  [&](const WrittenTable& w) { return w.name == u.table; });
      if (t == written.end() || t->rows == 0) continue;
      std::vector<const Written*> key;
      for (const std::string& name : u.columns) {
        const Written* c = t->column(name);
        // Stopping early leaves `key` shorter than the index, and the size test below then drops
        // the index. For an index over a parent's key and a name, the first column is not copied,
        // so `key` stays empty against two columns.
        if (c == nullptr || !c->copied) break;
        key.push_back(c);
      }
      if (key.size() != u.columns.size()) continue;
      auto rows = co_await colliding_rows(source, target, *t, key, scope);
      if (!rows) co_return Failed(std::move(rows.error()));
      if (*rows == 0) continue;
      std::string names_text;
      for (const std::string& n : u.columns) names_text += (names_text.empty() ? "" : ", ") + n;
      // Shown as the table with its columns in index order, like "T" (a, b), beside the index name
      // and the number of rows held.
      check.collisions.push_back({index, quoted(t->name) + " (" + names_text + ")", *rows});
    }
  }

  // What the servers would refuse whatever the rows: writing at all, and
  // the privileges the move's statements need.
  constexpr std::string_view read_only =
      "does not accept writes (a standby, or default_transaction_read_only)";
  if (!servers->first.writable) check.refusals.push_back({Side::source, std::string(read_only)});
  if (!servers->second.writable) check.refusals.push_back({Side::target, std::string(read_only)});
  using Wanted = std::vector<std::pair<std::string_view, std::string_view>>;
  // The source must allow the deletion of the user that ends its part of the move; this is the one
  // privilege asked of it here.
  const Wanted deleted = {{tables::user.name, std::string_view("DELETE")}};
  auto source_denied = co_await lacking_privileges(source, deleted);
  if (!source_denied) co_return on_source(std::move(source_denied.error()));
  for (std::string& d : *source_denied) check.refusals.push_back({Side::source, std::move(d)});
  Wanted wanted;
  std::string inserted;
  for (const WrittenTable& t : written) {
    wanted.emplace_back(t.name, std::string_view("SELECT"));  // the verification reads what arrived
    // Tables without rows to insert need neither INSERT nor a sequence: they add one pair to
    // `wanted`, where the others add two.
    if (t.rows == 0) continue;
    wanted.emplace_back(t.name, std::string_view("INSERT"));
    inserted += (inserted.empty() ? "" : ",") + std::string(t.name);
  }
  // The carried user columns are written to the user's row by an update, which INSERT on the table
  // does not allow.
  if (!history.user_columns.empty()) wanted.emplace_back(tables::user.name, std::string_view("UPDATE"));
  auto target_denied = co_await lacking_privileges(target, wanted);
  if (!target_denied) co_return on_target(std::move(target_denied.error()));
  // Asked only for tables that take rows, since the sequences of the others will give no ids.
  auto sequences = co_await lacking_sequences(target, inserted);
  if (!sequences) co_return on_target(std::move(sequences.error()));
  for (std::string& d : *target_denied) check.refusals.push_back({Side::target, std::move(d)});
  for (std::string& d : *sequences) check.refusals.push_back({Side::target, std::move(d)});

  co_return check;
}

// The short form for a user the source does not have. There is no inventory to derive tables or
// rows from, so only the versions and the user's presence in the target are filled in; the other
// findings keep their initial values.
asio::awaitable<std::expected<TargetCheck, SideError>> check_target_without_user(pg::Client& source,
                                                                                 pg::Client& target,
                                                                                 std::string_view username) {
  TargetCheck check;
  // Tells the reader of the result that the empty findings come from there being nothing to move,
  // not from tests that passed.
  check.in_source = false;
  auto servers = co_await read_servers(source, target);
  if (!servers) co_return Failed(std::move(servers.error()));
  check.source_version = servers->first.version;
  check.target_version = servers->second.version;
  auto present = co_await user_present(target, username);
  if (!present) co_return on_target(std::move(present.error()));
  check.in_target = *present;
  co_return check;
}

}  // namespace brindle::move
