// Rows under a user that no migration moves.
//
// The server's foreign keys are followed from "User" and "Network" outwards,
// transitively; every table found that is not one the catalogue moves holds
// rows that stay behind in the source and go when its deletion of the user
// cascades. For each such table, this user's rows are counted through the
// same foreign keys.
#include "migrate/left_behind.hpp"
#include "migrate/tables.hpp"

#include <brindle/migrate.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <set>

namespace brindle::migrate {
namespace {

// Foreign keys among the tables reachable from "User" ($1) and "Network"
// ($2), one row per column pair; $3 lists the moved tables, comma-separated.
// Identifiers come quoted by the server (format %I, quote_ident); only they
// are ever spliced into the counting statements. Constraints cloned onto
// partitions (conparentid <> 0) are left out. Names are looked up by scalar
// subqueries rather than joins: joined, the planner searched the orders of
// seven relations, several milliseconds on every move.
constexpr std::string_view foreign_keys_sql = R"(
WITH RECURSIVE reach(oid) AS (
  SELECT r FROM pg_catalog.unnest(ARRAY[pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident($1))::pg_catalog.oid,
                                        pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident($2))::pg_catalog.oid]) AS r
  WHERE r IS NOT NULL
  UNION
  SELECT c.conrelid FROM pg_catalog.pg_constraint c JOIN reach ON c.confrelid OPERATOR(pg_catalog.=) reach.oid
  WHERE c.contype OPERATOR(pg_catalog.=) 'f' AND c.conparentid OPERATOR(pg_catalog.=) 0
)
SELECT c.oid::pg_catalog.text AS constraint_oid,
       c.conrelid::pg_catalog.text AS child_oid,
       c.confrelid::pg_catalog.text AS parent_oid,
       (SELECT pg_catalog.format('%I.%I', n.nspname, r.relname) FROM pg_catalog.pg_class r
          JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) r.relnamespace
        WHERE r.oid OPERATOR(pg_catalog.=) c.conrelid) AS child_name,
       c.conrelid::pg_catalog.regclass::pg_catalog.text AS child_label,
       (SELECT pg_catalog.format('%I.%I', n.nspname, r.relname) FROM pg_catalog.pg_class r
          JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) r.relnamespace
        WHERE r.oid OPERATOR(pg_catalog.=) c.confrelid) AS parent_name,
       c.confrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident($1)) AS parent_is_user,
       c.conrelid OPERATOR(pg_catalog.=) ANY (SELECT pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(m))
                                             FROM pg_catalog.unnest(pg_catalog.string_to_array($3, ',')) AS m)
         AS child_is_moved,
       (SELECT pg_catalog.quote_ident(a.attname) FROM pg_catalog.pg_attribute a
        WHERE a.attrelid OPERATOR(pg_catalog.=) c.conrelid AND a.attnum OPERATOR(pg_catalog.=) k.child_att) AS child_column,
       (SELECT pg_catalog.quote_ident(a.attname) FROM pg_catalog.pg_attribute a
        WHERE a.attrelid OPERATOR(pg_catalog.=) c.confrelid AND a.attnum OPERATOR(pg_catalog.=) k.parent_att) AS parent_column
FROM pg_catalog.pg_constraint c
CROSS JOIN LATERAL ROWS FROM (pg_catalog.unnest(c.conkey), pg_catalog.unnest(c.confkey))
  WITH ORDINALITY AS k(child_att, parent_att, ord)
WHERE c.contype OPERATOR(pg_catalog.=) 'f' AND c.conparentid OPERATOR(pg_catalog.=) 0
  AND c.conrelid OPERATOR(pg_catalog.=) ANY (SELECT oid FROM reach)
  AND c.confrelid OPERATOR(pg_catalog.=) ANY (SELECT oid FROM reach)
ORDER BY child_label, c.oid, k.ord
)";

// The moved tables' names, comma-separated, each once.
std::string moved_tables() {
  std::set<std::string_view> seen;
  std::string out;
  for (const tables::Table* t : tables::all) {
    if (!seen.insert(t->name).second) continue;
    if (!out.empty()) out += ',';
    out += t->name;
  }
  return out;
}

struct ForeignKey {
  std::string parent;       // oid
  std::string parent_name;  // quoted, qualified
  bool parent_is_user = false;
  std::vector<std::pair<std::string, std::string>> columns;  // (child, parent), quoted
};

struct TableInfo {
  std::string name;   // quoted, qualified
  std::string label;  // for people
  bool moved = false;
  std::vector<ForeignKey> keys;  // in constraint order
};

using Graph = std::map<std::string, TableInfo>;  // by oid

// The condition that row `alias` of table `oid` belongs to the user ($1):
// one of its foreign keys leads, through tables not yet on `path`, to the
// "User" row of that name.
std::string belongs(const Graph& graph, const std::string& oid, const std::string& alias,
                    std::set<std::string>& path, int& next_alias) {
  const auto it = graph.find(oid);
  if (it == graph.end()) return "false";
  std::string terms;
  for (const ForeignKey& key : it->second.keys) {
    if (path.contains(key.parent)) continue;
    const std::string a = "a" + std::to_string(next_alias++);
    std::string on;
    for (const auto& [child_col, parent_col] : key.columns) {
      if (!on.empty()) on += " AND ";
      on += a + "." + parent_col + " OPERATOR(pg_catalog.=) " + alias + "." + child_col;
    }
    std::string inner;
    if (key.parent_is_user) {
      inner = a + "." + tables::quoted(tables::user.key) + " OPERATOR(pg_catalog.=) $1::pg_catalog.text";
    } else {
      path.insert(key.parent);
      inner = belongs(graph, key.parent, a, path, next_alias);
      path.erase(key.parent);
      if (inner == "false") continue;
    }
    if (!terms.empty()) terms += " OR ";
    terms += "EXISTS (SELECT 1 FROM " + key.parent_name + " " + a + " WHERE " + on + " AND (" + inner + "))";
  }
  return terms.empty() ? "false" : terms;
}

std::expected<Graph, pg::Error> read_graph(const pg::Result& result) {
  Graph graph;
  std::string last_constraint;
  for (const pg::Row row : result) {
    auto text = [&](std::string_view col) { return row.get<std::string>(col); };
    auto constraint = text("constraint_oid");
    auto child = text("child_oid");
    auto parent = text("parent_oid");
    auto child_name = text("child_name");
    auto child_label = text("child_label");
    auto parent_name = text("parent_name");
    auto parent_is_user = row.get<bool>("parent_is_user");
    auto child_is_moved = row.get<bool>("child_is_moved");
    auto child_column = text("child_column");
    auto parent_column = text("parent_column");
    for (auto* e : {&constraint, &child, &parent, &child_name, &child_label, &parent_name, &child_column,
                    &parent_column})
      if (!*e) return std::unexpected(std::move(e->error()));
    if (!parent_is_user) return std::unexpected(std::move(parent_is_user.error()));
    if (!child_is_moved) return std::unexpected(std::move(child_is_moved.error()));

    TableInfo& t = graph[*child];
    t.name = *child_name;
    t.label = *child_label;
    t.moved = *child_is_moved;
    if (*constraint != last_constraint) {
      t.keys.push_back({*parent, *parent_name, *parent_is_user, {}});
      last_constraint = *constraint;
    }
    t.keys.back().columns.emplace_back(*child_column, *parent_column);
  }
  return graph;
}

// Whether `name`, a table as the server names it (format %I.%I, quoted only
// where it must be), is one of `names` in schema "public": the server's
// spelling is either form of the catalogue's.
bool named_in(const std::string& name, std::span<const std::string_view> names) {
  for (std::string_view t : names)
    if (name == tables::qualified(t) || name == std::string(tables::schema) + "." + std::string(t))
      return true;
  return false;
}

}  // namespace

asio::awaitable<std::expected<std::vector<LeftBehind>, pg::Error>> find_left_behind(
    pg::Client& client, std::string_view username) {
  co_return co_await find_left_behind(client, username, {});
}

asio::awaitable<std::expected<std::vector<LeftBehind>, pg::Error>> find_left_behind(
    pg::Client& client, std::string_view username, std::span<const std::string_view> counted_elsewhere) {
  const std::string moved = moved_tables();
  const std::array<pg::Param, 3> catalogue = {pg::param(tables::user.name), pg::param(tables::network.name),
                                              pg::param(std::string_view(moved))};
  auto keys = co_await client.query(foreign_keys_sql, catalogue);
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  auto graph = read_graph(*keys);
  if (!graph) co_return std::unexpected(std::move(graph.error()));

  std::vector<std::pair<std::string, std::string>> extra;  // (label, oid), in label order
  for (const auto& [oid, info] : *graph)
    if (!info.moved && !named_in(info.name, counted_elsewhere)) extra.emplace_back(info.label, oid);
  std::sort(extra.begin(), extra.end());

  // One count per table, independent of each other: sent together, one round trip.
  const std::array<pg::Param, 1> params = {pg::param(username)};
  std::vector<std::string> counts;
  for (const auto& [label, oid] : extra) {
    std::set<std::string> path = {oid};
    int next_alias = 1;
    counts.push_back("SELECT pg_catalog.count(*)::pg_catalog.int4 AS rows FROM " + graph->at(oid).name +
                     " a0 WHERE " + belongs(*graph, oid, "a0", path, next_alias));
  }
  std::vector<pg::Statement> batch;
  for (const std::string& sql : counts) batch.push_back({pg::Operation::query_one, sql, params});
  auto results = co_await client.batch(batch);
  std::vector<LeftBehind> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& r = results[i];
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto rows = (*r)[0].get<std::int32_t>("rows");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    out.push_back({extra[i].first, *rows});
  }
  co_return out;
}

std::int32_t total_rows(const std::vector<LeftBehind>& tables) noexcept {
  std::int32_t n = 0;
  for (const auto& t : tables) n += t.rows;
  return n;
}

}  // namespace brindle::migrate
