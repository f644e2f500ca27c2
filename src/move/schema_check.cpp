#include "schema_check.hpp"

#include "migrate/carried_tables.hpp"
#include "migrate/tables.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
namespace carried = migrate::carried;
using tables::quoted;

// The columns of the tables named in $1 (comma-separated) in the schema the
// moves' statements name: each column's type as the catalogue shows it, and
// as it is compared. Text of any kind (text, varchar(n), an enumerated type)
// is one: lengths and labels are checked against the user's values instead.
// A domain is compared as its base type.
constexpr std::string_view columns_sql = R"(
SELECT c.relname::pg_catalog.text AS table_name, a.attname::pg_catalog.text AS column_name,
       pg_catalog.format_type(a.atttypid, a.atttypmod) AS shown,
       CASE WHEN t.typtype OPERATOR(pg_catalog.=) 'e' OR t.typcategory OPERATOR(pg_catalog.=) 'S' THEN 'text'
            ELSE pg_catalog.format_type(CASE WHEN t.typtype OPERATOR(pg_catalog.=) 'd' THEN t.typbasetype
                                             ELSE a.atttypid END, NULL) END AS compared
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid
JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) a.atttypid
WHERE n.nspname OPERATOR(pg_catalog.=) 'public'
  AND c.relname OPERATOR(pg_catalog.=) ANY (pg_catalog.string_to_array($1, ',')::pg_catalog.name[])
  AND c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r', 'p']::pg_catalog."char"[])
  AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
)";

// soju's schema version; its answer is used only where "Config" has the columns.
constexpr std::string_view version_sql =
    R"(SELECT version::pg_catalog.int4 AS version FROM public."Config" WHERE id OPERATOR(pg_catalog.=) 1)";

// Of the tables in $1 that "public" holds, those the session's search_path
// does not find by their bare names (as the library's statements name them).
constexpr std::string_view hidden_sql = R"(
SELECT pg_catalog.current_setting('search_path') AS search_path,
       COALESCE(pg_catalog.string_agg(n, ',' ORDER BY n), '') AS hidden
FROM pg_catalog.unnest(pg_catalog.string_to_array($1, ',')) AS n
WHERE pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(n)) IS NOT NULL
  AND pg_catalog.to_regclass(pg_catalog.quote_ident(n)) IS DISTINCT FROM
      pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(n))
)";

constexpr std::string_view config_table = "Config";

struct ColumnType {
  std::string shown;
  std::string compared;
};
// table -> column -> type
using Catalogue = std::map<std::string, std::map<std::string, ColumnType, std::less<>>, std::less<>>;

std::string table_names() {
  std::set<std::string_view> names{config_table};
  for (const tables::Table* t : tables::all) names.insert(t->name);
  for (const carried::Table* t : carried::tables) names.insert(t->name);
  std::string out;
  for (std::string_view n : names) out += (out.empty() ? "" : ",") + std::string(n);
  return out;
}

std::expected<Catalogue, pg::Error> catalogue_of(std::expected<pg::Result, pg::Error>& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  Catalogue out;
  for (const pg::Row row : *r) {
    auto table = row.get<std::string>("table_name");
    auto column = row.get<std::string>("column_name");
    auto shown = row.get<std::string>("shown");
    auto compared = row.get<std::string>("compared");
    if (!table) return std::unexpected(std::move(table.error()));
    if (!column) return std::unexpected(std::move(column.error()));
    if (!shown) return std::unexpected(std::move(shown.error()));
    if (!compared) return std::unexpected(std::move(compared.error()));
    out[*table][*column] = {std::move(*shown), std::move(*compared)};
  }
  return out;
}

const ColumnType* find(const Catalogue& c, std::string_view table, std::string_view column) {
  const auto t = c.find(table);
  if (t == c.end()) return nullptr;
  const auto col = t->second.find(column);
  return col == t->second.end() ? nullptr : &col->second;
}

// The version's answer; none where the catalogue shows no "Config" with
// the columns read (the read then failed, and its failure says nothing).
std::expected<std::optional<std::int32_t>, pg::Error> version_of(std::expected<pg::Result, pg::Error>& r,
                                                                 const Catalogue& c) {
  if (find(c, config_table, "version") == nullptr || find(c, config_table, "id") == nullptr)
    return std::nullopt;
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->empty()) return std::nullopt;
  auto v = (*r)[0].get<std::optional<std::int32_t>>("version");
  if (!v) return std::unexpected(std::move(v.error()));
  return *v;
}

const std::string& library_table_names() {
  static const std::string names = [] {
    std::set<std::string_view> unique;
    for (const tables::Table* t : tables::all) unique.insert(t->name);
    std::string out;
    for (std::string_view n : unique) out += (out.empty() ? "" : ",") + std::string(n);
    return out;
  }();
  return names;
}

std::expected<void, pg::Error> hidden_of(std::expected<pg::Result, pg::Error>& r, Side side,
                                         SchemaCheck& check) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto path = (*r)[0].get<std::string>("search_path");
  auto hidden = (*r)[0].get<std::string>("hidden");
  if (!path) return std::unexpected(std::move(path.error()));
  if (!hidden) return std::unexpected(std::move(hidden.error()));
  if (hidden->empty()) return std::expected<void, pg::Error>{};
  SchemaCheck::Hidden h{side, std::move(*path), {}};
  std::string_view list = *hidden;
  while (!list.empty()) {
    const auto comma = list.find(',');
    h.tables.push_back(quoted(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  check.hidden.push_back(std::move(h));
  return {};
}

// A column a move writes: its table and name.
using Written = std::pair<std::string_view, std::string_view>;

// What a move reads from the source of the library's tables: each table's
// key and the columns whose values it copies.
std::vector<Written> read_by_library() {
  std::vector<Written> out;
  for (const tables::Table* t : tables::all) {
    out.emplace_back(t->name, t->key);
    for (const tables::Column& c : t->columns)
      if (c.from == tables::From::source) out.emplace_back(t->name, c.name);
  }
  return out;
}

// Every column a move writes, from the catalogue of moved and carried tables.
std::vector<Written> written_columns(bool history) {
  std::vector<Written> out;
  for (const tables::Table* t : tables::all)
    for (const tables::Column& c : t->columns)
      if (c.from != tables::From::null) out.emplace_back(t->name, c.name);
  for (const carried::Column& c : carried::user_columns) out.emplace_back(tables::user.name, c.name);
  for (const carried::Table* t : carried::tables) {
    if (!history && carried::is_history(*t)) continue;
    out.emplace_back(t->name, t->key);
    for (const carried::Column& c : t->columns) out.emplace_back(t->name, c.name);
  }
  return out;
}

// What one side's catalogue says: its columns, soju's schema version, and
// tables the search path hides (in `hidden.hidden`).
struct SideSchema {
  Catalogue catalogue;
  std::optional<std::int32_t> version;
  SchemaCheck hidden;
};

std::expected<SideSchema, pg::Error> side_of(ReadBatch& batch, const SchemaReads& reads, Side side) {
  SideSchema out;
  auto catalogue = catalogue_of(batch.answer(reads.columns));
  if (!catalogue) return std::unexpected(std::move(catalogue.error()));
  out.catalogue = std::move(*catalogue);
  if (auto h = hidden_of(batch.answer(reads.hidden), side, out.hidden); !h)
    return std::unexpected(std::move(h.error()));
  auto version = version_of(batch.answer(reads.version), out.catalogue);
  if (!version) return std::unexpected(std::move(version.error()));
  out.version = *version;
  return out;
}

}  // namespace

SchemaReads add_schema_reads(ReadBatch& batch) {
  // The columns, the hidden tables and the version together; the version
  // read fails where there is no "Config" to read, which the columns show.
  static const std::string names = table_names();
  static const std::array<pg::Param, 1> columns_params = {pg::param(names)};
  static const std::array<pg::Param, 1> hidden_params = {pg::param(library_table_names())};
  SchemaReads r;
  r.columns = batch.add({pg::Operation::query, columns_sql, columns_params});
  r.hidden = batch.add({pg::Operation::query_one, hidden_sql, hidden_params});
  r.version = batch.add_guarded({pg::Operation::query, version_sql});
  return r;
}

asio::awaitable<std::expected<SchemaCheck, SideError>> check_schema(pg::Client& source, pg::Client* target,
                                                                    bool history, bool in_transaction) {
  using namespace asio::experimental::awaitable_operators;
  // The two sides read at once.
  ReadBatch source_batch(in_transaction), target_batch(in_transaction);
  const SchemaReads source_reads = add_schema_reads(source_batch);
  const SchemaReads target_reads = add_schema_reads(target_batch);
  if (target != nullptr)
    co_await (source_batch.send(source) && target_batch.send(*target));
  else
    co_await source_batch.send(source);
  co_return schema_check_of(source_batch, source_reads, target ? &target_batch : nullptr, target_reads,
                            history);
}

std::expected<SchemaCheck, SideError> schema_check_of(ReadBatch& source, const SchemaReads& source_reads,
                                                      ReadBatch* target, const SchemaReads& target_reads,
                                                      bool history) {
  // The source's failure is said first.
  auto source_side = side_of(source, source_reads, Side::source);
  if (!source_side) return std::unexpected(SideError{"source", std::move(source_side.error())});
  SchemaCheck check;
  const Catalogue* from = &source_side->catalogue;
  check.source_version = source_side->version;
  check.hidden = std::move(source_side->hidden.hidden);

  std::set<Written> seen;
  for (const Written& w : read_by_library()) {
    if (!seen.insert(w).second) continue;
    if (!from->contains(w.first)) {
      const std::string table = quoted(w.first);
      if (std::find(check.source_lacks.begin(), check.source_lacks.end(), table) == check.source_lacks.end())
        check.source_lacks.push_back(table);
    } else if (find(*from, w.first, w.second) == nullptr) {
      check.source_lacks.push_back(quoted(w.first) + "." + std::string(w.second));
    }
  }
  if (target == nullptr) return check;

  auto target_side = side_of(*target, target_reads, Side::target);
  if (!target_side) return std::unexpected(SideError{"target", std::move(target_side.error())});
  const Catalogue* to = &target_side->catalogue;
  check.target_version = target_side->version;
  for (auto& h : target_side->hidden.hidden) check.hidden.push_back(std::move(h));
  check.target_empty = !to->contains(tables::user.name);

  seen.clear();
  for (const Written& w : written_columns(history)) {
    if (!seen.insert(w).second) continue;
    const ColumnType* s = find(*from, w.first, w.second);
    const ColumnType* d = find(*to, w.first, w.second);
    if (s == nullptr || d == nullptr || s->compared == d->compared) continue;
    check.types.push_back({quoted(w.first) + "." + std::string(w.second), s->shown, d->shown});
  }
  return check;
}

Failure schema_failure(SchemaCheck check) {
  Side side = Side::none;  // types: both sides
  if (!check.source_lacks.empty())
    side = Side::source;
  else if (check.target_empty)
    side = Side::target;
  else if (check.types.empty() && check.hidden.size() == 1)
    side = check.hidden.front().side;
  return Failure{.kind = FailureKind::schema, .side = side, .schema = std::move(check)};
}

}  // namespace brindle::move
