#include "message_ids.hpp"

#include "migrate/digest.hpp"
#include "migrate/message_id.hpp"
#include "migrate/tables.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace brindle::move {
namespace {

namespace carried = migrate::carried;
namespace message_id = migrate::message_id;
using migrate::tables::qualified;
using migrate::tables::quoted;
constexpr std::size_t id_columns = carried::message_id_columns.size();

// The user's networks in scope ($1 username, $2 one network or NULL), in
// ascending id, as rows of column 0; then the stored values of each id column
// under them, as rows of its position in message_id_columns plus one.
std::string stored_sql() {
  std::string sql =
      R"(WITH nets AS (SELECT n.id FROM public."Network" n JOIN public."User" u ON n."user" OPERATOR(pg_catalog.=) u.id )"
      "WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text "
      "AND ($2::pg_catalog.int4 IS NULL OR n.id OPERATOR(pg_catalog.=) $2::pg_catalog.int4)) "
      "SELECT 0 AS col, id, NULL::pg_catalog.text AS v FROM nets";
  for (std::size_t i = 0; i < id_columns; ++i) {
    const auto& c = carried::message_id_columns[i];
    sql += " UNION ALL SELECT " + std::to_string(i + 1) + ", t.id, t." + quoted(c.column) + " FROM " +
           qualified(c.table) + " t JOIN nets ON t.network OPERATOR(pg_catalog.=) nets.id WHERE t." +
           quoted(c.column) + " IS NOT NULL";
  }
  return sql + " ORDER BY 1, 2";
}
// A run of one column's rewrites: the rows by id ($1) and their new ids
// ($2), two comma-separated lists paired in order.
std::string id_column_write_sql(const carried::MessageIdColumn& c) {
  return "UPDATE " + qualified(c.table) + " t SET " + quoted(c.column) +
         " = r.v FROM ROWS FROM (pg_catalog.unnest(pg_catalog.string_to_array($1, ',')::pg_catalog.int4[]), "
         "pg_catalog.unnest(pg_catalog.string_to_array($2, ','))) AS r(id, v) WHERE t.id "
         "OPERATOR(pg_catalog.=) "
         "r.id";
}
// Rows a run rewrites at most: its lists stay a few hundred kilobytes.
constexpr std::size_t rows_per_write = 10000;

struct IdStatements {
  std::string stored;
  std::array<std::string, id_columns> write;
};
const IdStatements& id_statements() {
  static const auto built = [] {
    IdStatements s;
    s.stored = stored_sql();
    for (std::size_t i = 0; i < id_columns; ++i)
      s.write[i] = id_column_write_sql(carried::message_id_columns[i]);
    return s;
  }();
  return built;
}

// For each reference (k, network, target name, message id): its message
// target and how many of that target's messages have an id up to the
// referenced one. A reference whose target does not exist gives no row. Each
// target's messages are read once, by its index, whatever the number of
// references: their ids sorted into an array, searched by width_bucket.
constexpr std::string_view ranks_sql = R"(
WITH refs AS MATERIALIZED (
  SELECT r.k, r.id, mt.id AS target
  FROM pg_catalog.jsonb_to_recordset($1::pg_catalog.text::pg_catalog.jsonb)
    AS r(k pg_catalog.int4, network pg_catalog.int4, target pg_catalog.text, id pg_catalog.int8)
  JOIN public."MessageTarget" mt
    ON mt.network OPERATOR(pg_catalog.=) r.network AND mt.target OPERATOR(pg_catalog.=) r.target),
ids AS MATERIALIZED (
  SELECT m.target, pg_catalog.array_agg(m.id::pg_catalog.int8 ORDER BY m.id) AS ids FROM public."Message" m
  WHERE m.target OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT DISTINCT target FROM refs)) GROUP BY m.target)
SELECT refs.k, refs.target, COALESCE(pg_catalog.width_bucket(refs.id, ids.ids), 0)::pg_catalog.int4 AS rank
FROM refs LEFT JOIN ids ON ids.target OPERATOR(pg_catalog.=) refs.target
)";

// For each (k, target, rank > 0): the id of that target's message of that
// rank, NULL when it has fewer; each target's messages read once.
constexpr std::string_view ranked_ids_sql = R"(
WITH asked AS MATERIALIZED (
  SELECT r.k, r.target, r.rank
  FROM pg_catalog.jsonb_to_recordset($1::pg_catalog.text::pg_catalog.jsonb)
    AS r(k pg_catalog.int4, target pg_catalog.int4, rank pg_catalog.int4)
  WHERE r.rank OPERATOR(pg_catalog.>) 0),
ids AS MATERIALIZED (
  SELECT m.target, pg_catalog.array_agg(m.id ORDER BY m.id) AS ids FROM public."Message" m
  WHERE m.target OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT DISTINCT target FROM asked)) GROUP BY m.target)
SELECT asked.k, ids.ids[asked.rank] AS id FROM asked LEFT JOIN ids ON ids.target OPERATOR(pg_catalog.=) asked.target
)";

// Whether the table named $1 (qualified) exists, and then its greatest id.
constexpr std::string_view table_present_sql = "SELECT pg_catalog.to_regclass($1) IS NOT NULL AS present";
std::string greatest_id_sql() {
  return "SELECT COALESCE(pg_catalog.max(m.id), 0)::pg_catalog.int8 AS id FROM " +
         qualified(carried::message.name) + " m";
}

// What the rewrite will meet in the target: the characters each varchar(n)
// of the columns named by $1 and $2 (comma-separated tables and columns)
// takes, and where the id sequence of each table in $3 stands: its last id
// given (one step before its start when none was) and its step, NULL when
// this role may not read it.
constexpr std::string_view foresight_sql = R"(
SELECT 'length' AS kind, x.t AS table_name, x.c AS column_name,
       (a.atttypmod OPERATOR(pg_catalog.-) 4)::pg_catalog.int8 AS a, NULL::pg_catalog.int8 AS b
FROM ROWS FROM (pg_catalog.unnest(pg_catalog.string_to_array($1, ',')),
                pg_catalog.unnest(pg_catalog.string_to_array($2, ','))) AS x(t, c)
JOIN pg_catalog.pg_attribute a
  ON a.attrelid OPERATOR(pg_catalog.=) pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(x.t))
 AND a.attname OPERATOR(pg_catalog.=) x.c::pg_catalog.name
WHERE NOT a.attisdropped AND a.atttypid OPERATOR(pg_catalog.=) 'pg_catalog.varchar'::pg_catalog.regtype
  AND a.atttypmod OPERATOR(pg_catalog.>) 4
UNION ALL
SELECT 'sequence', x.t, NULL,
       CASE WHEN pg_catalog.has_sequence_privilege(s.seq, 'SELECT') OR pg_catalog.has_sequence_privilege(s.seq, 'USAGE')
            THEN COALESCE(pg_catalog.pg_sequence_last_value(s.seq), p.seqstart OPERATOR(pg_catalog.-) p.seqincrement) END,
       p.seqincrement
FROM pg_catalog.unnest(pg_catalog.string_to_array($3, ',')) AS x(t)
CROSS JOIN LATERAL (SELECT pg_catalog.pg_get_serial_sequence(
    pg_catalog.to_regclass('public.' OPERATOR(pg_catalog.||) pg_catalog.quote_ident(x.t))::pg_catalog.text, 'id')
    ::pg_catalog.regclass AS seq) s
JOIN pg_catalog.pg_sequence p ON p.seqrelid OPERATOR(pg_catalog.=) s.seq
)";

// The networks in scope and the values of the id columns under them, from
// the answer of the stored ids' read.
std::expected<StoredIds, pg::Error> stored_of(std::expected<pg::Result, pg::Error>& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  StoredIds out;
  for (const pg::Row row : *r) {
    auto column = row.get<std::int32_t>("col");
    auto id = row.get<std::int32_t>("id");
    if (!column) return std::unexpected(std::move(column.error()));
    if (!id) return std::unexpected(std::move(id.error()));
    if (*column == 0) {
      out.networks.push_back(*id);
      continue;
    }
    auto v = row.get<std::string>("v");
    if (!v) return std::unexpected(std::move(v.error()));
    out.values.push_back({static_cast<std::size_t>(*column - 1), *id, std::move(*v)});
  }
  return out;
}

asio::awaitable<std::expected<StoredIds, pg::Error>> read_stored(pg::Client& client, DigestScope scope) {
  const std::array<pg::Param, 2> params = {pg::param(scope.username), pg::param(scope.network_id)};
  auto r = co_await client.query(id_statements().stored, params);
  co_return stored_of(r);
}

struct Rank {
  std::int32_t target;  // the "MessageTarget" id
  std::int32_t rank;    // how many of its messages have an id up to the referenced one
};

// The ranks of the db ids `asked` names by index, read from `client`, whose
// networks and messages the ids name; an id of a target that does not exist
// (or cannot, with a NUL in its name) gives none.
asio::awaitable<std::expected<std::map<std::size_t, Rank>, pg::Error>> read_ranks(
    pg::Client& client, const std::vector<std::pair<std::size_t, const message_id::MessageId*>>& asked) {
  std::map<std::size_t, Rank> out;
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [k, id] : asked) {
    if (id->target.find('\0') != std::string::npos) continue;
    list.push_back({{"k", k},
                    {"network", id->network},
                    {"target", id->target},
                    {"id", std::min<std::uint64_t>(id->db, std::numeric_limits<std::int64_t>::max())}});
  }
  if (list.empty()) co_return out;
  const std::string text = list.dump();
  const std::array<pg::Param, 1> params = {pg::param(text)};
  auto r = co_await client.query(ranks_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  for (const pg::Row row : *r) {
    auto k = row.get<std::int32_t>("k");
    auto t = row.get<std::int32_t>("target");
    auto rank = row.get<std::int32_t>("rank");
    if (!k) co_return std::unexpected(std::move(k.error()));
    if (!t) co_return std::unexpected(std::move(t.error()));
    if (!rank) co_return std::unexpected(std::move(rank.error()));
    out[static_cast<std::size_t>(*k)] = {*t, *rank};
  }
  co_return out;
}

// A network id as a header holds it, when it can be one.
std::optional<std::int32_t> network_of(const message_id::MessageId& id) {
  if (id.network < std::numeric_limits<std::int32_t>::min() ||
      id.network > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(id.network);
}

struct Reference {
  std::size_t value;  // index into the stored values
  message_id::MessageId id;
  std::int32_t new_network;
  std::optional<std::uint64_t> new_message;  // for db ids
};

std::string column_text(std::size_t column) {
  const auto& c = carried::message_id_columns[column];
  return quoted(c.table) + "." + std::string(c.column);
}

// An id naming `network`, not the user's, where a moved network gets that id.
std::string names_moved_network(std::size_t column, std::string_view row, std::int64_t network) {
  return column_text(column) + " of " + std::string(row) + " names network " + std::to_string(network) +
         ", which is not the user's, and a moved network gets that id in the target: the id would name it";
}

// The target's greatest "Message" id, 0 when it has none (or no such table).
asio::awaitable<std::expected<std::uint64_t, pg::Error>> greatest_message_id(pg::Client& target) {
  static const std::string table = qualified(carried::message.name);
  static const std::string greatest = greatest_id_sql();
  const std::array<pg::Param, 1> name = {pg::param(table)};
  auto present = co_await target.query_one(table_present_sql, name);
  if (!present) co_return std::unexpected(std::move(present.error()));
  auto is = (*present)[0].get<bool>("present");
  if (!is) co_return std::unexpected(std::move(is.error()));
  if (!*is) co_return 0;
  auto r = co_await target.query_one(greatest, {});
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto id = (*r)[0].get<std::int64_t>("id");
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return static_cast<std::uint64_t>(std::max<std::int64_t>(*id, 0));
}

}  // namespace

bool rewrites_message_ids(const HistoryPlan& plan) noexcept { return plan.carries(carried::message); }

asio::awaitable<std::expected<IdRewrites, SideError>> plan_message_id_rewrites(pg::Client& source,
                                                                               pg::Client& target,
                                                                               const Carried& carried_rows,
                                                                               std::string_view username) {
  auto on_source = [](pg::Error e) { return std::unexpected(SideError{"source", std::move(e)}); };
  auto on_target = [](pg::Error e) { return std::unexpected(SideError{"target", std::move(e)}); };
  IdRewrites out;

  // The target's copies, which still hold the source's ids.
  auto stored = co_await read_stored(target, {username, std::nullopt, false});
  if (!stored) co_return on_target(std::move(stored.error()));
  std::set<std::int32_t> new_networks;
  for (const auto& [from, to] : carried_rows.networks) new_networks.insert(to);
  std::vector<Reference> refs;
  for (std::size_t i = 0; i < stored->values.size(); ++i) {
    const StoredIds::Value& v = stored->values[i];
    auto decoded = message_id::decode(v.value);
    if (!decoded) continue;  // not an id: kept byte for byte
    const auto network = network_of(*decoded);
    const auto net = network ? carried_rows.networks.find(*network) : carried_rows.networks.end();
    if (net == carried_rows.networks.end()) {
      // Another network's, kept; unless a moved network now has its id.
      if (network && new_networks.contains(*network))
        out.unkept.push_back(
            names_moved_network(v.column, "the target's row " + std::to_string(v.row), *network));
      continue;
    }
    refs.push_back({i, std::move(*decoded), net->second, std::nullopt});
  }

  if (!carried_rows.messages) {
    // None of the source's messages is in the target: a db id names the
    // target's last message, after which soju sends everything new.
    const bool any_db = std::any_of(refs.begin(), refs.end(),
                                    [](const Reference& r) { return r.id.type == message_id::Type::db; });
    if (any_db) {
      auto greatest = co_await greatest_message_id(target);
      if (!greatest) co_return on_target(std::move(greatest.error()));
      for (Reference& ref : refs)
        if (ref.id.type == message_id::Type::db) ref.new_message = *greatest;
    }
  } else {
    // db ids: the rank of the referenced message among its target's messages
    // in the source names the message of the same rank in the target.
    std::vector<std::pair<std::size_t, const message_id::MessageId*>> asked;
    for (std::size_t k = 0; k < refs.size(); ++k) {
      if (refs[k].id.type != message_id::Type::db) continue;
      refs[k].new_message = 0;  // no carried message at or before it: all of them follow
      asked.emplace_back(k, &refs[k].id);
    }
    // A rank names a message of the target only through a carried message
    // target: with none carried (the user's history is empty), the source is
    // not asked, which lets the move delete the user from it meanwhile.
    std::expected<std::map<std::size_t, Rank>, pg::Error> ranks;
    if (!carried_rows.message_targets.empty()) ranks = co_await read_ranks(source, asked);
    if (!ranks) co_return on_source(std::move(ranks.error()));
    nlohmann::json lookup = nlohmann::json::array();
    for (const auto& [k, rank] : *ranks) {
      const auto mapped = carried_rows.message_targets.find(rank.target);
      if (mapped == carried_rows.message_targets.end()) continue;
      lookup.push_back({{"k", k}, {"target", mapped->second}, {"rank", rank.rank}});
    }
    if (!lookup.empty()) {
      const std::string lookup_text = lookup.dump();
      const std::array<pg::Param, 1> params = {pg::param(lookup_text)};
      auto found = co_await target.query(ranked_ids_sql, params);
      if (!found) co_return on_target(std::move(found.error()));
      for (const pg::Row row : *found) {
        auto k = row.get<std::int32_t>("k");
        auto id = row.get<std::optional<std::int32_t>>("id");
        if (!k) co_return on_target(std::move(k.error()));
        if (!id) co_return on_target(std::move(id.error()));
        if (!*id)
          co_return on_target(
              pg::Error(pg::ErrorKind::row_count, "a carried message is missing in the target"));
        refs.at(static_cast<std::size_t>(*k)).new_message = static_cast<std::uint64_t>(**id);
      }
    }
  }

  // Each rewrite also goes into the stored values, which then say what the
  // target stores once the rewrites are written.
  for (const Reference& ref : refs) {
    message_id::MessageId id = ref.id;
    id.network = ref.new_network;
    if (ref.new_message) id.db = *ref.new_message;
    if (id == ref.id) continue;
    StoredIds::Value& v = stored->values[ref.value];
    v.value = message_id::encode(id);
    out.rewrites.push_back({v.column, v.row, v.value});
  }
  out.after = std::move(*stored);
  co_return out;
}

std::size_t add_stored_ids_read(ReadBatch& batch, const DigestScope& scope) {
  return batch.add(pg::Operation::query, id_statements().stored,
                   {pg::param(scope.username), pg::param(scope.network_id)});
}

std::size_t add_foresight_read(ReadBatch& target) {
  static const std::array<std::string, 3> lists = [] {
    std::string tables, columns;
    for (const auto& c : carried::message_id_columns) {
      tables += (tables.empty() ? "" : ",") + std::string(c.table);
      columns += (columns.empty() ? "" : ",") + std::string(c.column);
    }
    return std::array<std::string, 3>{
        tables, columns,
        std::string(migrate::tables::network.name) + "," + std::string(carried::message.name)};
  }();
  static const std::array<pg::Param, 3> params = {pg::param(lists[0]), pg::param(lists[1]),
                                                  pg::param(lists[2])};
  return target.add({pg::Operation::query, foresight_sql, params});
}

DigestScope foresight_scope(const migrate::Inventory& inventory) {
  return {inventory.username,
          inventory.kept ? std::optional(inventory.networks[*inventory.kept].id) : std::nullopt, false};
}

asio::awaitable<std::expected<std::vector<std::string>, SideError>> foresee_message_ids(
    pg::Client& source, pg::Client& target, const migrate::Inventory& inventory, const HistoryPlan& plan) {
  // The target's read beside the source's: it needs nothing of it.
  ReadBatch source_batch(false), target_batch(false);
  const std::size_t stored = add_stored_ids_read(source_batch, foresight_scope(inventory));
  const std::size_t foresight = add_foresight_read(target_batch);
  using namespace asio::experimental::awaitable_operators;
  co_await (source_batch.send(source) && target_batch.send(target));
  co_return foresee_message_ids(source_batch.answer(stored), target_batch.answer(foresight), inventory, plan);
}

std::expected<std::vector<std::string>, SideError> foresee_message_ids(
    std::expected<pg::Result, pg::Error>& stored_answer, std::expected<pg::Result, pg::Error>& r,
    const migrate::Inventory& inventory, const HistoryPlan& plan) {
  auto on_source = [](pg::Error e) { return std::unexpected(SideError{"source", std::move(e)}); };
  auto on_target = [](pg::Error e) { return std::unexpected(SideError{"target", std::move(e)}); };
  std::vector<std::string> out;
  auto stored = stored_of(stored_answer);
  if (!stored) return on_source(std::move(stored.error()));
  // The target's answer matters only with ids to foresee; its failure is said
  // either way, as it has failed the target's transaction.
  if (!r) return on_target(std::move(r.error()));
  if (stored->values.empty()) return out;

  std::array<std::optional<std::int64_t>, id_columns> max_length;
  struct Sequence {
    std::int64_t last = 0, step = 1;
  };
  std::map<std::string, Sequence, std::less<>> sequences;
  for (const pg::Row row : *r) {
    auto kind = row.get<std::string>("kind");
    auto table = row.get<std::string>("table_name");
    auto column = row.get<std::optional<std::string>>("column_name");
    auto a = row.get<std::optional<std::int64_t>>("a");
    auto b = row.get<std::optional<std::int64_t>>("b");
    if (!kind) return on_target(std::move(kind.error()));
    if (!table) return on_target(std::move(table.error()));
    if (!column) return on_target(std::move(column.error()));
    if (!a) return on_target(std::move(a.error()));
    if (!b) return on_target(std::move(b.error()));
    if (!*a) continue;  // a sequence this role may not read: its privileges are reported
    if (*kind == "length") {
      for (std::size_t i = 0; i < id_columns; ++i)
        if (carried::message_id_columns[i].table == *table &&
            carried::message_id_columns[i].column == **column)
          max_length[i] = **a;
    } else {
      sequences[*table] = {**a, b->value_or(1)};
    }
  }

  // The ids the moved networks would get, in the order the library inserts
  // them (ascending source id), and the greatest id a message would have.
  std::map<std::int32_t, std::int64_t> new_networks;
  std::set<std::int64_t> taken;
  if (const auto net = sequences.find(migrate::tables::network.name); net != sequences.end()) {
    std::int64_t next = net->second.last;
    for (std::size_t i = 0; i < inventory.networks.size(); ++i) {
      if (inventory.kept && *inventory.kept != i) continue;
      next += net->second.step;
      new_networks[inventory.networks[i].id] = next;
      taken.insert(next);
    }
  }
  std::optional<std::uint64_t> greatest_message;
  if (const auto m = sequences.find(carried::message.name); m != sequences.end()) {
    const bool carried_messages = rewrites_message_ids(plan);
    const std::int64_t rows = carried_messages ? inventory.moves.rows(carried::message.name) : 0;
    greatest_message = static_cast<std::uint64_t>(
        std::max<std::int64_t>(m->second.last + std::max<std::int64_t>(m->second.step, 0) * rows, 0));
  }

  for (const StoredIds::Value& v : stored->values) {
    auto id = message_id::decode(v.value);
    if (!id) continue;
    const std::string row = "the source's row " + std::to_string(v.row);
    const auto network = network_of(*id);
    const auto moved = network ? new_networks.find(*network) : new_networks.end();
    if (moved == new_networks.end()) {
      if (network && taken.contains(*network)) out.push_back(names_moved_network(v.column, row, *network));
      continue;
    }
    if (!max_length[v.column]) continue;
    id->network = moved->second;
    // A carried message gets an id after the sequence's last; a db id
    // without the history, the greatest there: at most this.
    if (id->type == message_id::Type::db && greatest_message) id->db = *greatest_message;
    const std::size_t length = message_id::encode(*id).size();
    if (static_cast<std::int64_t>(length) > *max_length[v.column])
      out.push_back(column_text(v.column) + " of " + row + ": rewritten, it would take up to " +
                    std::to_string(length) + " characters, and the target's column takes " +
                    std::to_string(*max_length[v.column]));
  }
  return out;
}

asio::awaitable<std::expected<std::uint64_t, pg::Error>> rewrite_message_ids(
    pg::Client& target, const std::vector<MessageIdRewrite>& rewrites) {
  // Per column, runs of rows, each run one statement; every run in one
  // batch. Each row is named once, so a run changes as many rows as it names.
  struct Run {
    std::size_t column = 0;
    std::string ids, values;
    std::uint64_t rows = 0;
  };
  std::vector<Run> runs;
  std::array<std::optional<std::size_t>, id_columns> open;
  for (const MessageIdRewrite& r : rewrites) {
    if (r.column >= id_columns)
      co_return std::unexpected(
          pg::Error(pg::ErrorKind::usage, "a message id rewrite that cannot be written"));
    auto& at = open[r.column];
    if (!at || runs[*at].rows == rows_per_write) {
      runs.push_back({.column = r.column});
      at = runs.size() - 1;
    }
    Run& run = runs[*at];
    if (!migrate::add_listed(run.values, run.rows, r.value))
      co_return std::unexpected(
          pg::Error(pg::ErrorKind::usage, "a message id rewrite that cannot be written"));
    migrate::add_listed(run.ids, run.rows, std::to_string(r.row));
    ++run.rows;
  }
  if (runs.empty()) co_return 0;
  std::vector<std::array<pg::Param, 2>> params;
  params.reserve(runs.size());
  std::vector<pg::Statement> batch;
  for (const Run& run : runs) {
    params.push_back({pg::param(run.ids), pg::param(run.values)});
    batch.push_back({pg::Operation::execute, id_statements().write[run.column], params.back()});
  }
  auto answers = co_await target.batch(batch);
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i >= answers.size())
      co_return std::unexpected(pg::Error(pg::ErrorKind::usage, "a batch came back short"));
    if (!answers[i]) co_return std::unexpected(std::move(answers[i].error()));
    const std::uint64_t n = answers[i]->affected_rows();
    if (n != runs[i].rows)
      co_return std::unexpected(
          pg::Error(pg::ErrorKind::row_count, "rewriting " + std::to_string(runs[i].rows) +
                                                  " message ids changed " + std::to_string(n) + " rows"));
    changed += n;
  }
  co_return changed;
}

asio::awaitable<std::expected<void, pg::Error>> digest_message_ids_as_rewritten(
    pg::Client& client, const HistoryPlan& plan, DigestScope scope, migrate::Digest& digest,
    const StoredIds* known, bool ranked) {
  const bool messages = rewrites_message_ids(plan) && ranked;
  std::optional<StoredIds> read;
  if (known == nullptr) {
    auto r = co_await read_stored(client, scope);
    if (!r) co_return std::unexpected(std::move(r.error()));
    read = std::move(*r);
  }
  const StoredIds* stored = known != nullptr ? known : &*read;
  std::map<std::int32_t, std::int32_t> positions;  // network id -> position, from 1
  for (std::size_t i = 0; i < stored->networks.size(); ++i)
    positions[stored->networks[i]] = static_cast<std::int32_t>(i + 1);

  // The ids naming a network in scope, decoded; db ids are ranked against
  // this database's own messages.
  std::vector<std::optional<message_id::MessageId>> ids(stored->values.size());
  std::vector<std::pair<std::size_t, const message_id::MessageId*>> asked;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    ids[k] = message_id::decode(stored->values[k].value);
    const auto network = ids[k] ? network_of(*ids[k]) : std::nullopt;
    if (!network || !positions.contains(*network)) {
      ids[k].reset();
      continue;
    }
    if (messages && ids[k]->type == message_id::Type::db) asked.emplace_back(k, &*ids[k]);
  }
  auto ranks = co_await read_ranks(client, asked);
  if (!ranks) co_return std::unexpected(std::move(ranks.error()));

  // The canonical texts of the ids in scope: "i" and the id re-encoded with
  // the network's position and the message's rank, given with the id as
  // stored. Any other value the server hashes as its bytes, behind a "b".
  std::array<migrate::ReplacedTexts, id_columns> texts;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (!ids[k]) continue;
    const StoredIds::Value& v = stored->values[k];
    message_id::MessageId id = *ids[k];
    id.network = positions.at(*network_of(id));
    if (id.type == message_id::Type::db) {
      const auto rank = ranks->find(k);
      id.db = rank == ranks->end() ? 0 : static_cast<std::uint64_t>(rank->second.rank);
    }
    texts[v.column].ids.push_back(v.row);
    texts[v.column].texts.push_back("i" + message_id::encode(id));
    texts[v.column].stored.push_back(v.value);
  }

  auto tables = co_await migrate::read_digest_with_message_ids(client, scope, texts, plan.row_hash);
  if (!tables) co_return std::unexpected(std::move(tables.error()));
  for (migrate::TableDigest& t : *tables) {
    const auto entry = std::find_if(digest.tables.begin(), digest.tables.end(),
                                    [&](const migrate::TableDigest& d) { return d.table == t.table; });
    if (entry != digest.tables.end()) *entry = std::move(t);
  }
  co_return std::expected<void, pg::Error>{};
}

}  // namespace brindle::move
