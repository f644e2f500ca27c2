// The content digest of a user's rows in the moved tables, computed by the
// server; one statement per table, derived from the catalogue.
#include "migrate/digest.hpp"
#include "migrate/tables.hpp"

#include <brindle/migrate.hpp>

#include <array>
#include <vector>

namespace brindle::migrate {
namespace {

using tables::qualified;
using tables::quoted;

// The user's networks in scope, numbered by ascending id. $1 username, $2 one network id or NULL.
constexpr std::string_view networks_in_scope =
    "WITH nets AS (SELECT n.id, pg_catalog.row_number() OVER (ORDER BY n.id) AS pos "
    R"(FROM public."Network" n JOIN public."User" u ON n."user" OPERATOR(pg_catalog.=) u.id )"
    "WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text "
    "AND ($2::pg_catalog.int4 IS NULL OR n.id OPERATOR(pg_catalog.=) $2::pg_catalog.int4)) ";

// Tied to the networks in scope: the networks themselves and the rows under them.
bool per_network(const tables::Table& t) {
  return &t == &tables::network || t.parent == tables::Parent::network;
}

// One copied column as hashed. In the text form instants become epoch
// numbers, byte strings hex and enumerated values their labels; in the
// typed form values are hashed as they are, text byte for byte (the "C"
// collation) and enumerated values by their labels (not their oids, which
// differ between databases).
std::string hashed(RowHash form, const tables::Column& c) {
  const std::string column = "t." + quoted(c.name);
  if (form == RowHash::typed) {
    switch (c.type) {
      case tables::Type::text: return column + " COLLATE pg_catalog.\"C\"";
      case tables::Type::sasl_mechanism: return column + "::pg_catalog.text COLLATE pg_catalog.\"C\"";
      default: return column;
    }
  }
  switch (c.type) {
    case tables::Type::timestamptz: return "EXTRACT(epoch FROM " + column + ")";
    case tables::Type::bytea: return "pg_catalog.encode(" + column + ", 'hex')";
    case tables::Type::sasl_mechanism: return column + "::pg_catalog.text";
    default: return column;
  }
}

// A `replaced` column as hashed. A row the caller named (r.id) holds its
// text r.v when the column still stores r.s, byte for byte, and otherwise
// "!", which no given text is; any other row holds "b" and the stored
// value's UTF-8 bytes in hex, or NULL.
std::string replaced_value(RowHash form, const tables::Column& c) {
  const std::string column = "t." + quoted(c.name);
  std::string v =
      "CASE WHEN r.id IS NOT NULL THEN CASE WHEN " + column +
      " COLLATE pg_catalog.\"C\" OPERATOR(pg_catalog.=) r.s THEN r.v ELSE '!' END WHEN " + column +
      " IS NULL THEN NULL ELSE 'b' OPERATOR(pg_catalog.||) pg_catalog.encode(pg_catalog.convert_to(" +
      column + ", 'UTF8'), 'hex') END";
  return form == RowHash::typed ? "(" + v + ") COLLATE pg_catalog.\"C\"" : v;
}

// The row hashed per table row: the network's position, then the copied
// columns. Ids are left out. A `replaced` column is hashed as replaced_value
// gives.
std::string row_of(RowHash form, const tables::Table& t, std::string_view replaced) {
  std::string row = per_network(t) ? "nets.pos" : "";
  for (const tables::Column& c : t.columns) {
    if (c.from != tables::From::source) continue;
    if (!row.empty()) row += ", ";
    row += c.name != replaced ? hashed(form, c) : replaced_value(form, c);
  }
  return "ROW(" + row + ")";
}

// A row's 64-bit hash: the server's typed record hash, mixed once more (the
// record hash is linear in its columns' hashes, so a sum of them would not
// see values swapped between rows), or the first 64 bits of the md5 of the
// row's text in UTF-8.
std::string row_hash(RowHash form, const std::string& row) {
  if (form == RowHash::typed)
    return "pg_catalog.hashint8extended(pg_catalog.hash_record_extended(" + row + ", 0), 0)";
  return "('x' OPERATOR(pg_catalog.||) pg_catalog.substr(pg_catalog.md5(pg_catalog.convert_to(" + row +
         "::pg_catalog.text, 'UTF8')), 1, 16))::pg_catalog.bit(64)::pg_catalog.int8";
}

std::string from_of(const tables::Table& t) {
  const std::string from = "FROM " + qualified(t.name) + " t ";
  constexpr std::string_view is = " OPERATOR(pg_catalog.=) ";
  if (&t == &tables::network) return from + "JOIN nets ON t.id" + std::string(is) + "nets.id";
  if (t.parent == tables::Parent::network)
    return from + "JOIN nets ON t." + quoted(t.key) + std::string(is) + "nets.id";
  if (t.parent == tables::Parent::none)
    return from + "WHERE t." + quoted(t.key) + std::string(is) + "$1::pg_catalog.text";
  std::string sql = from + "JOIN " + qualified(tables::user.name) + " u ON t." + quoted(t.key) +
                    std::string(is) + "u.id WHERE u." + quoted(tables::user.key) + std::string(is) +
                    "$1::pg_catalog.text";
  for (const tables::Column& c : t.columns)
    if (c.from == tables::From::null) sql += " AND t." + quoted(c.name) + " IS NULL";
  return sql;
}

// The count and the sum of the rows' hashes, as numeric text; counted only,
// the sum is empty. A `replaced` column (of a table under a network) takes
// its texts by row id from three comma-separated lists, the ids in $3,
// their texts in $4 and the values they stand for in $5, paired in order:
// split by the server far faster than a JSON document of as many rows is
// parsed.
enum class Kind { text, typed, counted };
std::string statement(const tables::Table& t, Kind kind, std::string_view replaced = {}) {
  std::string sql = per_network(t) ? std::string(networks_in_scope) : std::string();
  sql += "SELECT pg_catalog.count(*)::pg_catalog.int4 AS rows, ";
  if (kind == Kind::counted) {
    sql += "''::pg_catalog.text AS sum ";
  } else {
    const RowHash form = kind == Kind::typed ? RowHash::typed : RowHash::text;
    sql += "COALESCE(pg_catalog.sum(" + row_hash(form, row_of(form, t, replaced)) +
           "), 0)::pg_catalog.text AS sum ";
  }
  sql += from_of(t);
  if (!replaced.empty())
    sql +=
        " LEFT JOIN ROWS FROM (pg_catalog.unnest(pg_catalog.string_to_array($3, ',')::pg_catalog.int4[]), "
        "pg_catalog.unnest(pg_catalog.string_to_array($4, ',')), "
        "pg_catalog.unnest(pg_catalog.string_to_array($5, ','))) AS r(id, v, s) ON r.id "
        "OPERATOR(pg_catalog.=) "
        "t.id";
  return sql;
}

Kind kind_of(RowHash form) { return form == RowHash::typed ? Kind::typed : Kind::text; }

// Per kind, per table of the catalogue.
const std::array<std::string, tables::all.size()>& statements(Kind kind) {
  static const auto build = [](Kind k) {
    std::array<std::string, tables::all.size()> s;
    for (std::size_t i = 0; i < tables::all.size(); ++i) s[i] = statement(*tables::all[i], k);
    return s;
  };
  static const std::array<std::array<std::string, tables::all.size()>, 3> built = {
      build(Kind::text), build(Kind::typed), build(Kind::counted)};
  return built[static_cast<std::size_t>(kind)];
}

// The moved table that holds a message id column: one under a network, so its
// statement ends in joins, to which the replacement's join is added.
constexpr bool holds(const tables::Table& t, const carried::MessageIdColumn& c) {
  return t.name == c.table && t.parent == tables::Parent::network;
}
// Checked by name: under the sanitizers, addresses are not constants.
static_assert([] {
  for (const auto& c : carried::message_id_columns) {
    bool found = false;
    for (const tables::Table* t : tables::all) found = found || holds(*t, c);
    if (!found) return false;
  }
  return true;
}());
const tables::Table& holding(const carried::MessageIdColumn& c) {
  for (const tables::Table* t : tables::all)
    if (holds(*t, c)) return *t;
  return tables::channel;  // not reached: checked above
}

bool holds_message_ids(const tables::Table& t) {
  for (const auto& c : carried::message_id_columns)
    if (holds(t, c)) return true;
  return false;
}

const std::array<std::string, carried::message_id_columns.size()>& message_id_statements(RowHash form) {
  static const auto build = [](Kind k) {
    std::array<std::string, carried::message_id_columns.size()> s;
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = statement(holding(carried::message_id_columns[i]), k, carried::message_id_columns[i].column);
    return s;
  };
  static const std::array<std::array<std::string, carried::message_id_columns.size()>, 2> built = {
      build(Kind::text), build(Kind::typed)};
  return built[form == RowHash::typed ? 1 : 0];
}

asio::awaitable<std::expected<std::vector<TableDigest>, pg::Error>> read_batch(
    pg::Client& client, std::span<const pg::Statement> batch, std::span<const std::string_view> labels) {
  auto results = co_await client.batch(batch);
  std::vector<TableDigest> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto rows = (*r)[0].get<std::int32_t>("rows");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto sum = (*r)[0].get<std::string>("sum");
    if (!sum) co_return std::unexpected(std::move(sum.error()));
    out.push_back({labels[i], *rows, std::move(*sum)});
  }
  co_return out;
}

}  // namespace

bool add_listed(std::string& list, std::size_t index, std::string_view item) {
  if (item.find(',') != std::string_view::npos) return false;
  if (index > 0) list += ',';
  list += item;
  return true;
}

std::int32_t Digest::rows(std::string_view table) const noexcept {
  for (const auto& t : tables)
    if (t.table == table) return t.rows;
  return 0;
}

asio::awaitable<std::expected<Digest, pg::Error>> read_digest(pg::Client& client, DigestScope scope) {
  co_return co_await read_digest(client, scope, DigestForm{});
}

asio::awaitable<std::expected<Digest, pg::Error>> read_digest(pg::Client& client, DigestScope scope,
                                                              DigestForm form) {
  // The tables' statements are independent: sent together, one round trip.
  const std::array<pg::Param, 2> params = {pg::param(scope.username), pg::param(scope.network_id)};
  std::vector<pg::Statement> batch;
  std::vector<std::string_view> labels;
  for (std::size_t i = 0; i < tables::all.size(); ++i) {
    const tables::Table& t = *tables::all[i];
    if (t.network_less && !scope.network_less) continue;
    const bool counted = form.counted || (form.message_ids_counted && holds_message_ids(t));
    batch.push_back({pg::Operation::query_one, statements(counted ? Kind::counted : kind_of(form.hash))[i],
                     pg::Params(params).first(per_network(t) ? 2 : 1)});
    labels.push_back(t.label);
  }
  auto tables = co_await read_batch(client, batch, labels);
  if (!tables) co_return std::unexpected(std::move(tables.error()));
  co_return Digest{std::move(*tables)};
}

asio::awaitable<std::expected<std::vector<TableDigest>, pg::Error>> read_digest_with_message_ids(
    pg::Client& client, DigestScope scope,
    std::span<const ReplacedTexts, carried::message_id_columns.size()> values, RowHash form) {
  constexpr std::size_t columns = carried::message_id_columns.size();
  std::array<std::string, columns> ids, texts, stored;
  for (std::size_t i = 0; i < columns; ++i) {
    const ReplacedTexts& v = values[i];
    if (v.ids.size() != v.texts.size() || v.ids.size() != v.stored.size())
      co_return std::unexpected(
          pg::Error(pg::ErrorKind::usage, "replaced texts, their values and their ids differ in number"));
    for (std::size_t k = 0; k < v.ids.size(); ++k) {
      if (!add_listed(texts[i], k, v.texts[k]) || !add_listed(stored[i], k, v.stored[k]))
        co_return std::unexpected(pg::Error(pg::ErrorKind::usage, "a replaced text or value holds a comma"));
      add_listed(ids[i], k, std::to_string(v.ids[k]));
    }
  }
  std::array<std::array<pg::Param, 5>, columns> params;
  std::vector<pg::Statement> batch;
  std::vector<std::string_view> labels;
  for (std::size_t i = 0; i < columns; ++i) {
    params[i] = {pg::param(scope.username), pg::param(scope.network_id), pg::param(ids[i]),
                 pg::param(texts[i]), pg::param(stored[i])};
    batch.push_back({pg::Operation::query_one, message_id_statements(form)[i], params[i]});
    labels.push_back(holding(carried::message_id_columns[i]).label);
  }
  co_return co_await read_batch(client, batch, labels);
}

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

}  // namespace brindle::migrate
