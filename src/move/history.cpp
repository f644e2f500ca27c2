#include "history.hpp"

#include "migrate/tables.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <set>

namespace brindle::move {
namespace {

namespace carried = migrate::carried;
using migrate::tables::qualified;
using migrate::tables::quoted;

std::string_view type_name(carried::Type type) {
  switch (type) {
    case carried::Type::boolean: return "bool";
    case carried::Type::int4: return "int4";
    case carried::Type::bytea: return "bytea";
    case carried::Type::timestamptz: return "timestamptz";
    case carried::Type::text: break;
  }
  return "text";
}

// The columns of the tables named in $1 (comma-separated, resolved on the
// search path as the migration's statements are), generated ones left out;
// `fillable`: an insert that leaves it out gets its default or NULL.
constexpr std::string_view columns_sql = R"(
SELECT c.relname::pg_catalog.text AS table_name, a.attname::pg_catalog.text AS column_name,
       (NOT a.attnotnull OR a.atthasdef OR a.attidentity OPERATOR(pg_catalog.<>) '') AS fillable
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_attribute a ON a.attrelid OPERATOR(pg_catalog.=) c.oid
WHERE c.relnamespace OPERATOR(pg_catalog.=) 'public'::pg_catalog.regnamespace
  AND c.relname OPERATOR(pg_catalog.=) ANY (pg_catalog.string_to_array($1, ',')::pg_catalog.name[])
  AND c.relkind OPERATOR(pg_catalog.=) ANY (ARRAY['r', 'p']::pg_catalog."char"[])
  AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped AND a.attgenerated OPERATOR(pg_catalog.=) ''
)";

// (table, column) -> fillable
using Columns = std::map<std::pair<std::string, std::string>, bool, std::less<>>;

std::expected<Columns, pg::Error> columns_of(std::expected<pg::Result, pg::Error>& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  Columns out;
  for (const pg::Row row : *r) {
    auto table = row.get<std::string>("table_name");
    auto column = row.get<std::string>("column_name");
    if (!table) return std::unexpected(std::move(table.error()));
    if (!column) return std::unexpected(std::move(column.error()));
    auto fillable = row.get<bool>("fillable");
    if (!fillable) return std::unexpected(std::move(fillable.error()));
    out.emplace(std::pair(std::move(*table), std::move(*column)), *fillable);
  }
  return out;
}

bool has(const Columns& c, std::string_view table, std::string_view column) {
  return c.contains(std::pair<std::string, std::string>(table, column));
}

bool fillable(const Columns& c, std::string_view table, std::string_view column) {
  const auto it = c.find(std::pair<std::string, std::string>(table, column));
  return it != c.end() && it->second;
}

bool has_table(const Columns& c, std::string_view table) {
  const auto it = c.lower_bound(std::pair<std::string, std::string>(table, ""));
  return it != c.end() && it->first.first == table;
}

using CarriedColumns = std::span<const carried::Column* const>;

// Lists of ids as the statements take them: comma-separated, cast by the server.
template <class It>
std::string id_list(It first, It last) {
  std::string out;
  for (; first != last; ++first) {
    if (!out.empty()) out += ',';
    out += std::to_string(*first);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Digests

constexpr std::string_view nets_cte =
    "WITH nets AS (SELECT n.id, pg_catalog.row_number() OVER (ORDER BY n.id) AS pos "
    R"(FROM public."Network" n JOIN public."User" u ON n."user" OPERATOR(pg_catalog.=) u.id )"
    "WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text "
    "AND ($2::pg_catalog.int4 IS NULL OR n.id OPERATOR(pg_catalog.=) $2::pg_catalog.int4)) ";

// How a column enters a row's hash. Text is compared byte for byte (the "C"
// collation, whatever the column's own); in the text form instants become
// epoch numbers and byte strings hex, independent of the session's settings.
std::string hashed(RowHash form, std::string_view alias, const carried::Column& c) {
  const std::string column = std::string(alias) + "." + quoted(c.name);
  if (form == RowHash::typed)
    return c.type == carried::Type::text ? column + " COLLATE pg_catalog.\"C\"" : column;
  switch (c.type) {
    case carried::Type::timestamptz: return "EXTRACT(epoch FROM " + column + ")";
    case carried::Type::bytea: return "pg_catalog.encode(" + column + ", 'hex')";
    default: return column;
  }
}

// A 64-bit hash of a row of expressions: the server's typed record hash,
// mixed once more (the record hash is linear in its columns' hashes, so a
// sum of them would not see values swapped between rows), or the first 64
// bits of the md5 of the row's text in UTF-8.
std::string row_hash(RowHash form, const std::string& row) {
  if (form == RowHash::typed)
    return "pg_catalog.hashint8extended(pg_catalog.hash_record_extended(ROW(" + row + "), 0), 0)";
  return "('x' OPERATOR(pg_catalog.||) pg_catalog.substr(pg_catalog.md5(pg_catalog.convert_to(ROW(" + row +
         ")::pg_catalog.text, 'UTF8')), 1, 16))::pg_catalog.bit(64)::pg_catalog.int8";
}

std::string sum_of(const std::string& hash) {
  return "SELECT pg_catalog.count(*)::pg_catalog.int4 AS rows, COALESCE(pg_catalog.sum(" + hash +
         "), 0)::pg_catalog.text AS sum ";
}

std::string columns_of(RowHash form, std::string_view alias, CarriedColumns columns) {
  std::string out;
  for (const carried::Column* c : columns) out += ", " + hashed(form, alias, *c);
  return out;
}

constexpr std::string_view counted_only =
    "SELECT pg_catalog.count(*)::pg_catalog.int4 AS rows, ''::pg_catalog.text AS sum ";

// The rows of a carried table, counted only.
std::string count_sql(const carried::Table& t) {
  switch (t.parent) {
    case carried::Parent::user:
      return std::string(counted_only) + "FROM " + qualified(t.name) + " t JOIN public.\"User\" u ON t." +
             quoted(t.key) +
             " OPERATOR(pg_catalog.=) u.id WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text";
    case carried::Parent::network:
      return std::string(nets_cte) + std::string(counted_only) + "FROM " + qualified(t.name) +
             " t JOIN nets ON t." + quoted(t.key) + " OPERATOR(pg_catalog.=) nets.id";
    case carried::Parent::message_target: break;
  }
  return std::string(nets_cte) + std::string(counted_only) + "FROM " + qualified(t.name) + " m JOIN " +
         qualified(carried::message_target.name) + " mt ON m." + quoted(t.key) +
         " OPERATOR(pg_catalog.=) mt.id JOIN nets ON mt." + quoted(carried::message_target.key) +
         " OPERATOR(pg_catalog.=) nets.id";
}

// The digest of a carried table over the columns both databases carry.
std::string digest_sql(RowHash form, const carried::Table& t, CarriedColumns columns) {
  switch (t.parent) {
    case carried::Parent::user:
      return sum_of(row_hash(form, "0" + columns_of(form, "t", columns))) + "FROM " + qualified(t.name) +
             " t JOIN public.\"User\" u ON t." + quoted(t.key) +
             " OPERATOR(pg_catalog.=) u.id WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text";
    case carried::Parent::network:
      return std::string(nets_cte) + sum_of(row_hash(form, "nets.pos" + columns_of(form, "t", columns))) +
             "FROM " + qualified(t.name) + " t JOIN nets ON t." + quoted(t.key) +
             " OPERATOR(pg_catalog.=) nets.id";
    case carried::Parent::message_target: break;
  }
  // A message by its content, tied to its rank among its target's messages
  // by id, so their order is compared; the messages' hashes summed per
  // target, and each target's count and sum hashed with its network's
  // position and its name. The messages are read in one pass over all the
  // user's targets (`= ANY` of their ids, which the planner reads as one
  // bitmap over "MessageIndex", each page once) and hashed first (OFFSET 0
  // keeps the planner from sorting whole rows), then put in the ranks'
  // order there, so that parallel workers each sort their share and the
  // leader merges them; the targets are joined to one row each, after the
  // aggregation. Joined to the messages instead, a table loaded in the same
  // transaction, with no statistics, is planned as one index scan per
  // target, which visits a page for nearly every message.
  const std::string target_name = form == RowHash::typed ? "mt.target COLLATE pg_catalog.\"C\"" : "mt.target";
  const std::string content = columns.empty() ? std::string("0") : columns_of(form, "m", columns).substr(2);
  const std::string targets_of_user = "SELECT mt.id FROM " + qualified(carried::message_target.name) +
                                      " mt JOIN nets ON mt." + quoted(carried::message_target.key) +
                                      " OPERATOR(pg_catalog.=) nets.id";
  const std::string hashes = "SELECT m." + quoted(t.key) + " AS target, m.id, " + row_hash(form, content) +
                             " AS h FROM " + qualified(t.name) + " m WHERE m." + quoted(t.key) +
                             " OPERATOR(pg_catalog.=) ANY (ARRAY(" + targets_of_user + ")) ORDER BY m." +
                             quoted(t.key) + ", m.id OFFSET 0";
  const std::string ranked =
      "SELECT x.target, pg_catalog.row_number() OVER (PARTITION BY x.target ORDER BY x.id) AS rank, x.h "
      "FROM (" +
      hashes + ") x";
  const std::string mixed =
      form == RowHash::typed
          ? "pg_catalog.hashint8extended(y.rank, y.h)"
          : "('x' OPERATOR(pg_catalog.||) pg_catalog.substr(pg_catalog.md5(y.rank::pg_catalog.text "
            "OPERATOR(pg_catalog.||) ':' OPERATOR(pg_catalog.||) y.h::pg_catalog.text), 1, "
            "16))::pg_catalog.bit(64)::pg_catalog.int8";
  const std::string per_target = "SELECT y.target, pg_catalog.count(*) AS rows, pg_catalog.sum(" + mixed +
                                 ") AS sum FROM (" + ranked + ") y GROUP BY y.target";
  const std::string target_sum =
      form == RowHash::typed ? "t.sum::pg_catalog.text COLLATE pg_catalog.\"C\"" : "t.sum::pg_catalog.text";
  return std::string(nets_cte) +
         "SELECT COALESCE(pg_catalog.sum(t.rows), 0)::pg_catalog.int4 AS rows, COALESCE(pg_catalog.sum(" +
         row_hash(form, "nets.pos, " + target_name + ", t.rows, " + target_sum) +
         "), 0)::pg_catalog.text AS sum FROM (" + per_target + ") t JOIN " +
         qualified(carried::message_target.name) +
         " mt ON mt.id OPERATOR(pg_catalog.=) t.target JOIN nets ON mt." +
         quoted(carried::message_target.key) + " OPERATOR(pg_catalog.=) nets.id";
}

std::string user_column_sql(RowHash form, const carried::Column& c) {
  return sum_of(row_hash(form, hashed(form, "t", c))) +
         "FROM public.\"User\" t WHERE t.username OPERATOR(pg_catalog.=) $1::pg_catalog.text";
}

// Labels of the carried "User" columns in digests and reports.
const std::array<std::string, carried::user_columns.size()>& user_column_labels() {
  static const auto labels = [] {
    std::array<std::string, carried::user_columns.size()> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = "User." + std::string(carried::user_columns[i].name);
    return out;
  }();
  return labels;
}

struct DigestStatements {
  std::array<std::string, carried::user_columns.size()> user_columns;
  std::array<std::string, carried::user_columns.size()> user_counts;
};

const DigestStatements& digest_statements(RowHash form) {
  static const auto build = [](RowHash f) {
    DigestStatements s;
    for (std::size_t i = 0; i < carried::user_columns.size(); ++i)
      s.user_columns[i] = user_column_sql(f, carried::user_columns[i]);
    for (std::size_t i = 0; i < carried::user_columns.size(); ++i)
      s.user_counts[i] = std::string(counted_only) +
                         "FROM public.\"User\" t WHERE t.username OPERATOR(pg_catalog.=) $1::pg_catalog.text";
    return s;
  };
  static const std::array<DigestStatements, 2> built = {build(RowHash::text), build(RowHash::typed)};
  return built[form == RowHash::typed ? 1 : 0];
}

// The planner's cost of passing a row from a parallel worker, saved, lowered
// and put back, local to the transaction. Outside one each statement is its
// own: the first two last only as long as themselves, and nothing saved is
// put back.
constexpr std::string_view save_tuple_cost_sql =
    "SELECT pg_catalog.set_config('brindle.parallel_tuple_cost', "
    "pg_catalog.current_setting('parallel_tuple_cost'), true) AS v";
constexpr std::string_view cheap_tuple_cost_sql =
    "SELECT pg_catalog.set_config('parallel_tuple_cost', '0.001', true) AS v";
constexpr std::string_view restore_tuple_cost_sql =
    "SELECT pg_catalog.set_config('parallel_tuple_cost', "
    "COALESCE(NULLIF(pg_catalog.current_setting('brindle.parallel_tuple_cost', true), ''), "
    "pg_catalog.current_setting('parallel_tuple_cost')), true) AS v";

// The typed record hash is the server's own function: it exists from
// PostgreSQL 14 on, hashes text as the database encodes it and integers in
// the machine's byte order. Both sides use it only when both have it, encode
// alike and hash a probe row of every carried type alike.
constexpr std::string_view row_hash_support_sql =
    "SELECT pg_catalog.current_setting('server_encoding') AS encoding, "
    "pg_catalog.to_regprocedure('pg_catalog.hash_record_extended(record, bigint)') IS NOT NULL AS present";
constexpr std::string_view row_hash_probe_sql =
    "SELECT pg_catalog.hash_record_extended(ROW(-7::pg_catalog.int4, 'probe'::pg_catalog.text COLLATE "
    "pg_catalog.\"C\", '1999-12-31 23:59:59.999999+00'::pg_catalog.timestamptz, true, "
    "pg_catalog.decode('00ff', 'hex'), NULL::pg_catalog.text), 0)::pg_catalog.text AS h";

// The record hash's probe, "encoding hash"; none where the server has no
// record hash (the probe then failed, and its failure says nothing).
std::expected<std::optional<std::string>, pg::Error> row_hash_of(
    std::expected<pg::Result, pg::Error>& support, std::expected<pg::Result, pg::Error>& probe) {
  if (!support) return std::unexpected(std::move(support.error()));
  auto encoding = (*support)[0].get<std::string>("encoding");
  auto present = (*support)[0].get<bool>("present");
  if (!encoding) return std::unexpected(std::move(encoding.error()));
  if (!present) return std::unexpected(std::move(present.error()));
  if (!*present) return std::nullopt;
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto h = (*probe)[0].get<std::string>("h");
  if (!h) return std::unexpected(std::move(h.error()));
  return *encoding + " " + *h;
}

// One side's columns and its record hash (see row_hash_of).
using SideColumns = std::expected<std::pair<Columns, std::optional<std::string>>, pg::Error>;

SideColumns side_of(ReadBatch& batch, const HistoryReads& reads) {
  auto columns = columns_of(batch.answer(reads.columns));
  if (!columns) return std::unexpected(std::move(columns.error()));
  auto hash = row_hash_of(batch.answer(reads.support), batch.answer(reads.probe));
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::pair{std::move(*columns), std::move(*hash)};
}

// A digest statement's answer: its rows and their sum.
std::expected<TableDigest, pg::Error> digest_of(std::string_view label,
                                                std::expected<pg::Result, pg::Error>& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  auto rows = (*r)[0].get<std::int32_t>("rows");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto sum = (*r)[0].get<std::string>("sum");
  if (!sum) return std::unexpected(std::move(sum.error()));
  return TableDigest{label, *rows, std::move(*sum)};
}

// ---------------------------------------------------------------------------
// Carrying

// The scope the COPY statements read through the session's settings: COPY
// takes no parameters, so the values are bound here, local to the
// transaction.
constexpr std::string_view scope_sql =
    "SELECT pg_catalog.set_config('brindle.username', $1, true), "
    "pg_catalog.set_config('brindle.new_user', $2, true), pg_catalog.set_config('brindle.networks', $3, "
    "true), "
    "pg_catalog.set_config('brindle.new_networks', $4, true)";
constexpr std::string_view targets_scope_sql =
    "SELECT pg_catalog.set_config('brindle.message_targets', $1, true), "
    "pg_catalog.set_config('brindle.new_message_targets', $2, true)";

constexpr std::string_view target_ids_sql =
    "SELECT u.id AS user_id, "
    "COALESCE(pg_catalog.string_agg(n.id::pg_catalog.text, ',' ORDER BY n.id), '') AS networks "
    R"(FROM public."User" u LEFT JOIN public."Network" n ON n."user" OPERATOR(pg_catalog.=) u.id )"
    "WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text GROUP BY u.id";

std::string mapping(std::string_view old_setting, std::string_view new_setting) {
  return "ROWS FROM (pg_catalog.unnest(pg_catalog.string_to_array(pg_catalog.current_setting('" +
         std::string(old_setting) +
         "'), ',')::pg_catalog.int4[]), "
         "pg_catalog.unnest(pg_catalog.string_to_array(pg_catalog.current_setting('" +
         std::string(new_setting) + "'), ',')::pg_catalog.int4[])) AS m(old_id, new_id)";
}

std::string copy_out_sql(const carried::Table& t, CarriedColumns columns) {
  std::string select;
  std::string from = " FROM " + qualified(t.name) + " t ";
  switch (t.parent) {
    case carried::Parent::user:
      select = "pg_catalog.current_setting('brindle.new_user')::pg_catalog.int4";
      from += "JOIN public.\"User\" u ON t." + quoted(t.key) +
              " OPERATOR(pg_catalog.=) u.id WHERE u.username OPERATOR(pg_catalog.=) "
              "pg_catalog.current_setting('brindle.username')";
      break;
    case carried::Parent::network:
      select = "m.new_id";
      from += "JOIN " + mapping("brindle.networks", "brindle.new_networks") + " ON t." + quoted(t.key) +
              " OPERATOR(pg_catalog.=) m.old_id";
      break;
    case carried::Parent::message_target:
      select = "m.new_id";
      from += "JOIN " + mapping("brindle.message_targets", "brindle.new_message_targets") + " ON t." +
              quoted(t.key) + " OPERATOR(pg_catalog.=) m.old_id";
      break;
  }
  for (const carried::Column* c : columns)
    select += ", t." + quoted(c->name) + "::pg_catalog." + std::string(type_name(c->type));
  // In id order, so the target's sequence gives ascending ids in the same order.
  return "COPY (SELECT " + select + from + " ORDER BY t.id) TO STDOUT (FORMAT binary)";
}

std::string copy_in_sql(const carried::Table& t, CarriedColumns columns) {
  std::string names = quoted(t.key);
  for (const carried::Column* c : columns) names += ", " + quoted(c->name);
  return "COPY " + qualified(t.name) + " (" + names + ") FROM STDIN (FORMAT binary)";
}

std::string user_column_read_sql(const carried::Column& c) {
  return "SELECT " + quoted(c.name) +
         " AS v FROM public.\"User\" WHERE username OPERATOR(pg_catalog.=) $1::pg_catalog.text";
}
std::string user_column_write_sql(const carried::Column& c) {
  return "UPDATE public.\"User\" SET " + quoted(c.name) +
         " = $2 WHERE username OPERATOR(pg_catalog.=) $1::pg_catalog.text";
}

std::string message_targets_sql() {
  return "SELECT t.id, t." + quoted(carried::message_target.key) + " AS network, t.target FROM " +
         qualified(carried::message_target.name) + " t WHERE t." + quoted(carried::message_target.key) +
         " OPERATOR(pg_catalog.=) ANY (pg_catalog.string_to_array($1, ',')::pg_catalog.int4[])";
}

struct CarryStatements {
  std::array<std::string, carried::user_columns.size()> user_read, user_write;
  std::string message_targets;
};

const CarryStatements& carry_statements() {
  static const auto built = [] {
    CarryStatements s;
    for (std::size_t i = 0; i < carried::user_columns.size(); ++i) {
      s.user_read[i] = user_column_read_sql(carried::user_columns[i]);
      s.user_write[i] = user_column_write_sql(carried::user_columns[i]);
    }
    s.message_targets = message_targets_sql();
    return s;
  }();
  return built;
}

std::unexpected<SideError> on_source(pg::Error e) {
  return std::unexpected(SideError{"source", std::move(e)});
}
std::unexpected<SideError> on_target(pg::Error e) {
  return std::unexpected(SideError{"target", std::move(e)});
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t size) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < size; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// The rows in a piece of binary COPY data made of whole rows, the first
// piece beginning with the format's header: each row is a 16-bit field
// count and each field a 32-bit length (-1 for NULL) and its bytes; a count
// of -1 ends the data.
std::uint64_t binary_copy_rows(std::string_view piece, bool first) {
  constexpr std::size_t header = 19;  // signature, flags, extension length
  std::size_t at = 0;
  if (first) {
    if (piece.size() < header) return 0;
    at = header + big_endian(piece, header - 4, 4);
  }
  std::uint64_t rows = 0;
  while (at + 2 <= piece.size()) {
    const auto fields = static_cast<std::int16_t>(big_endian(piece, at, 2));
    at += 2;
    if (fields < 0) break;
    for (std::int16_t f = 0; f < fields && at + 4 <= piece.size(); ++f) {
      const auto size = static_cast<std::int32_t>(big_endian(piece, at, 4));
      at += 4 + static_cast<std::size_t>(std::max(size, 0));
    }
    ++rows;
  }
  return rows;
}

// Streams one table: the source's COPY TO piped into the target's COPY FROM,
// piece by piece. A failing source ends the target's COPY as failed.
asio::awaitable<std::expected<std::uint64_t, SideError>> pipe_table(
    pg::Connection& source, pg::Connection& target, const std::string& out_sql, const std::string& in_sql,
    std::string_view table, const RowsStreamed& streamed) {
  auto out = co_await source.copy_out(out_sql);
  if (!out) co_return on_source(std::move(out.error()));
  auto in = co_await target.copy_in(in_sql);
  if (!in) co_return on_target(std::move(in.error()));
  for (bool first = true;; first = false) {
    auto piece = co_await out->read();
    if (!piece) {
      pg::Error e = std::move(piece.error());
      co_await in->abort("the source's COPY failed");
      co_return on_source(std::move(e));
    }
    if (piece->empty()) break;
    if (auto w = co_await in->write(*piece); !w) co_return on_target(std::move(w.error()));
    if (streamed) streamed(table, binary_copy_rows(*piece, first));
  }
  auto copied = co_await in->finish();
  if (!copied) co_return on_target(std::move(copied.error()));
  if (*copied != out->rows())
    co_return on_target(
        pg::Error(pg::ErrorKind::row_count, "the target took " + std::to_string(*copied) + " rows of the " +
                                                std::to_string(out->rows()) + " the source sent"));
  co_return *copied;
}

std::vector<std::int32_t> parse_ids(std::string_view list) {
  std::vector<std::int32_t> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    out.push_back(std::stoi(std::string(list.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// (network, name) -> id of the message targets under the networks in `ids`.
asio::awaitable<std::expected<std::map<std::pair<std::int32_t, std::string>, std::int32_t>, pg::Error>>
read_message_targets(pg::Client& client, const std::string& ids) {
  const std::array<pg::Param, 1> params = {pg::param(ids)};
  auto r = co_await client.query(carry_statements().message_targets, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  std::map<std::pair<std::int32_t, std::string>, std::int32_t> out;
  for (const pg::Row row : *r) {
    auto id = row.get<std::int32_t>("id");
    auto network = row.get<std::int32_t>("network");
    auto name = row.get<std::string>("target");
    if (!id) co_return std::unexpected(std::move(id.error()));
    if (!network) co_return std::unexpected(std::move(network.error()));
    if (!name) co_return std::unexpected(std::move(name.error()));
    out.emplace(std::pair(*network, std::move(*name)), *id);
  }
  co_return out;
}

// Independent reads of the history's counts and the user's values, sent
// as one batch; each kind added returns where its answers begin.
class Reads {
 public:
  using Answers = std::vector<std::expected<pg::Result, pg::Error>>;

  // A digest per planned "User" column and table, in `scope` (`counted`:
  // rows counted, sums left empty).
  std::size_t digest(const HistoryPlan& plan, const DigestScope& scope, bool counted) {
    const std::size_t at = statements_.size();
    auto& params = params_.emplace_back(
        std::array<pg::Param, 2>{pg::param(scope.username), pg::param(scope.network_id)});
    Digests d{at, {}, {}, {}};
    for (std::size_t i = 0; i < carried::user_columns.size(); ++i) {
      if (std::find(plan.user_columns.begin(), plan.user_columns.end(), &carried::user_columns[i]) ==
          plan.user_columns.end())
        continue;
      d.labels.push_back(user_column_labels()[i]);
      d.answers.push_back(statements_.size());
      add(std::string(counted ? digest_statements(RowHash::text).user_counts[i]
                              : digest_statements(plan.row_hash).user_columns[i]),
          pg::Params(params).first(1));
    }
    for (std::size_t i = 0; i < plan.tables.size(); ++i) {
      const carried::Table& t = *plan.tables[i];
      // The messages' digest reads every message of the user: its scan and
      // hashing are worth the server's parallel workers, which the planner's
      // default cost of passing a row from a worker rules out. That cost is
      // lowered for this statement alone and put back after it; the
      // server's limits on workers still hold, and the result is the same.
      const bool gathered = !counted && t.parent == carried::Parent::message_target;
      const auto setting = [&](std::string_view sql) {
        d.settings.push_back(statements_.size());
        add(std::string(sql), {});
      };
      if (gathered) {
        setting(save_tuple_cost_sql);
        setting(cheap_tuple_cost_sql);
      }
      d.labels.push_back(t.name);
      d.answers.push_back(statements_.size());
      add(counted ? count_sql(t) : digest_sql(plan.row_hash, t, plan.columns[i]),
          pg::Params(params).first(t.parent == carried::Parent::user ? 1 : 2));
      if (gathered) setting(restore_tuple_cost_sql);
    }
    digests_.push_back(std::move(d));
    return at;
  }

  // The source's values of the planned "User" columns.
  void user_values(const HistoryPlan& plan, std::string_view username) {
    values_at_ = statements_.size();
    auto& params = user_params_.emplace_back(std::array<pg::Param, 1>{pg::param(username)});
    for (const carried::Column* c : plan.user_columns) {
      const std::size_t i = static_cast<std::size_t>(c - carried::user_columns.data());
      add(carry_statements().user_read[i], params);
    }
    values_ = plan.user_columns.size();
  }

  // `beside`'s statements go after these, and take their answers.
  asio::awaitable<Answers> send(pg::Client& client, ReadBatch* beside = nullptr) {
    std::vector<pg::Statement> statements;
    for (std::size_t i = 0; i < statements_.size(); ++i)
      statements.push_back({pg::Operation::query_one, texts_[i], statements_[i]});
    const std::size_t own = statements.size();
    if (beside != nullptr) beside->append_to(statements);
    if (statements.empty()) co_return Answers{};
    Answers answers = co_await client.batch(statements);
    if (beside != nullptr) beside->take_answers(answers, own);
    co_return answers;
  }

  std::expected<std::vector<TableDigest>, pg::Error> take_digest(Answers& answers, std::size_t at) const {
    std::vector<TableDigest> out;
    for (const Digests& d : digests_) {
      if (d.at != at) continue;
      for (const std::size_t k : d.settings) {
        if (!answers.at(k)) return std::unexpected(std::move(answers.at(k).error()));
      }
      for (std::size_t k = 0; k < d.labels.size(); ++k) {
        auto one = digest_of(d.labels[k], answers.at(d.answers[k]));
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(*one));
      }
    }
    return out;
  }

  std::expected<void, pg::Error> take_user_values(Answers& answers, HistoryPlan& plan) const {
    plan.user_values.clear();
    for (std::size_t k = 0; k < values_; ++k) {
      auto& v = answers.at(values_at_ + k);
      if (!v) return std::unexpected(std::move(v.error()));
      auto value = (*v)[0].get<std::optional<pg::TimestampBytes>>("v");
      if (!value) return std::unexpected(std::move(value.error()));
      plan.user_values.push_back(*value ? std::optional<std::string>(std::string((*value)->bytes))
                                        : std::nullopt);
    }
    return {};
  }

 private:
  struct Digests {
    std::size_t at;
    std::vector<std::string_view> labels;
    std::vector<std::size_t> answers;   // each label's answer
    std::vector<std::size_t> settings;  // the answers of the settings around them
  };
  void add(std::string text, pg::Params params) {
    texts_.push_back(std::move(text));
    statements_.push_back(params);
  }

  // Stable: the statements' parameters point into them.
  std::deque<std::array<pg::Param, 2>> params_;
  std::deque<std::array<pg::Param, 1>> user_params_;
  std::vector<std::string> texts_;
  std::vector<pg::Params> statements_;
  std::vector<Digests> digests_;
  std::size_t values_at_ = 0;
  std::size_t values_ = 0;
};

}  // namespace

bool HistoryPlan::carries(const carried::Table& t) const noexcept {
  return std::find(tables.begin(), tables.end(), &t) != tables.end();
}

std::vector<std::string_view> HistoryPlan::table_names() const {
  std::vector<std::string_view> names;
  for (const carried::Table* t : tables) names.push_back(t->name);
  return names;
}

bool carries_rows(const HistoryPlan& plan, const migrate::Digest& counted) noexcept {
  return std::any_of(plan.tables.begin(), plan.tables.end(),
                     [&](const carried::Table* t) { return counted.rows(t->name) > 0; });
}

namespace {

// Below this many messages the cascade's passes are cheap: not worth a round trip.
constexpr std::int32_t messages_deleted_first = 10'000;

const std::string& delete_messages_sql() {
  static const std::string sql =
      "DELETE FROM " + qualified(carried::message.name) + " m WHERE m." + quoted(carried::message.key) +
      " OPERATOR(pg_catalog.=) ANY (ARRAY(SELECT mt.id FROM " + qualified(carried::message_target.name) +
      " mt JOIN public.\"Network\" n ON mt." + quoted(carried::message_target.key) +
      " OPERATOR(pg_catalog.=) n.id JOIN public.\"User\" u ON n.\"user\" OPERATOR(pg_catalog.=) u.id "
      "WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text))";
  return sql;
}

}  // namespace

bool deletes_messages_first(const HistoryPlan& plan, const migrate::Digest& everything) noexcept {
  return plan.carries(carried::message) && everything.rows(carried::message.name) >= messages_deleted_first;
}

asio::awaitable<std::expected<void, pg::Error>> delete_messages(pg::Client& source,
                                                                std::string_view username) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  auto r = co_await source.execute(delete_messages_sql(), params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, pg::Error>{};
}

HistoryReads add_history_reads(ReadBatch& batch) {
  // The columns, whether the record hash exists and its probe together; the
  // probe fails where the server has none, which the second read shows.
  static const std::string names = [] {
    std::string out = "User";
    for (const carried::Table* t : carried::tables) out += "," + std::string(t->name);
    return out;
  }();
  static const std::array<pg::Param, 1> params = {pg::param(names)};
  HistoryReads r;
  r.columns = batch.add({pg::Operation::query, columns_sql, params});
  r.support = batch.add({pg::Operation::query_one, row_hash_support_sql});
  r.probe = batch.add_guarded({pg::Operation::query_one, row_hash_probe_sql});
  return r;
}

asio::awaitable<std::expected<HistoryPlan, SideError>> plan_history(pg::Client& source, pg::Client& target,
                                                                    bool skip_history, bool in_transaction) {
  // Both sides at once. One client named twice (a plan without a target) is read once.
  ReadBatch source_batch(in_transaction), target_batch(in_transaction);
  const HistoryReads source_reads = add_history_reads(source_batch);
  if (&source == &target) {
    co_await source_batch.send(source);
    co_return history_plan_of(source_batch, source_reads, source_batch, source_reads, skip_history);
  }
  const HistoryReads target_reads = add_history_reads(target_batch);
  using namespace asio::experimental::awaitable_operators;
  co_await (source_batch.send(source) && target_batch.send(target));
  co_return history_plan_of(source_batch, source_reads, target_batch, target_reads, skip_history);
}

std::expected<HistoryPlan, SideError> history_plan_of(ReadBatch& source, const HistoryReads& source_reads,
                                                      ReadBatch& target, const HistoryReads& target_reads,
                                                      bool skip_history) {
  // The source's failure is said first.
  SideColumns src_side = side_of(source, source_reads);
  if (!src_side) return on_source(std::move(src_side.error()));
  SideColumns dst_side = &source == &target ? src_side : side_of(target, target_reads);
  if (!dst_side) return on_target(std::move(dst_side.error()));
  const Columns* src = &src_side->first;
  const Columns* dst = &dst_side->first;
  const std::optional<std::string>* src_hash = &src_side->second;
  const std::optional<std::string>* dst_hash = &dst_side->second;

  HistoryPlan plan;
  if (*src_hash && *src_hash == *dst_hash) plan.row_hash = RowHash::typed;
  for (const auto& c : carried::user_columns) {
    const bool s = has(*src, "User", c.name), d = has(*dst, "User", c.name);
    if (s && d)
      plan.user_columns.push_back(&c);
    else if (s)
      plan.not_carried.push_back({quoted("User"), std::string(c.name), "not in the target"});
  }
  // Decided per column: one the source lacks is filled by the target (its
  // default, or NULL); one the target lacks, or requires while the source
  // lacks it, keeps the table from being carried. A table of that name
  // lacking a column on both sides is not soju's, and is not carried.
  for (const carried::Table* t : carried::tables) {
    if (skip_history && carried::is_history(*t)) continue;
    if (!has_table(*src, t->name) || !has(*src, t->name, t->key)) continue;
    if (!has_table(*dst, t->name)) {
      const bool whole = std::all_of(t->columns.begin(), t->columns.end(),
                                     [&](const carried::Column& c) { return has(*src, t->name, c.name); });
      if (whole) plan.not_carried.push_back({quoted(t->name), "", "not in the target"});
      continue;
    }
    std::string why;
    if (!has(*dst, t->name, t->key)) why = "the target lacks " + std::string(t->key);
    if (t->parent == carried::Parent::message_target && !plan.carries(carried::message_target))
      why = "its targets are not carried";
    std::vector<const carried::Column*> columns;
    std::vector<std::string> filled;
    bool soju_shaped = true;  // a column neither has: not soju's table, left as any other
    for (const carried::Column& c : t->columns) {
      const bool s = has(*src, t->name, c.name), d = has(*dst, t->name, c.name);
      if (!s && !d)
        soju_shaped = false;
      else if (s && d)
        columns.push_back(&c);
      else if (s && why.empty())
        why = "the target lacks " + std::string(c.name);
      else if (d && !fillable(*dst, t->name, c.name) && why.empty())
        why = "the target requires " + std::string(c.name) + ", which the source lacks";
      else if (d)
        filled.push_back(quoted(t->name) + "." + std::string(c.name));
    }
    if (!soju_shaped) continue;
    if (!why.empty()) {
      plan.not_carried.push_back({quoted(t->name), "", std::move(why)});
      continue;
    }
    plan.tables.push_back(t);
    plan.columns.push_back(std::move(columns));
    plan.filled.insert(plan.filled.end(), filled.begin(), filled.end());
  }
  return plan;
}

asio::awaitable<std::expected<std::vector<TableDigest>, pg::Error>> read_history_digest(
    pg::Client& client, const HistoryPlan& plan, DigestScope scope, bool counted) {
  Reads reads;
  const std::size_t at = reads.digest(plan, scope, counted);
  auto answers = co_await reads.send(client);
  co_return reads.take_digest(answers, at);
}

asio::awaitable<std::expected<void, pg::Error>> add_history(pg::Client& source, const HistoryPlan& plan,
                                                            Inventory& inventory, HistoryPlan* values,
                                                            bool counted, ReadBatch* beside) {
  // The counts of everything, of what moves when a network is kept, and the
  // user's carried values, in one batch.
  Reads reads;
  DigestScope all{inventory.username, std::nullopt, true};
  DigestScope scope = all;
  const std::size_t everything_at = reads.digest(plan, all, counted);
  std::size_t moves_at = everything_at;
  if (inventory.kept) {
    scope.network_id = inventory.networks[*inventory.kept].id;
    moves_at = reads.digest(plan, scope, counted);
  }
  if (values != nullptr) reads.user_values(*values, inventory.username);
  auto answers = co_await reads.send(source, beside);
  auto everything = reads.take_digest(answers, everything_at);
  if (!everything) co_return std::unexpected(std::move(everything.error()));
  std::expected<std::vector<TableDigest>, pg::Error> moves = everything;
  if (inventory.kept) {
    moves = reads.take_digest(answers, moves_at);
    if (!moves) co_return std::unexpected(std::move(moves.error()));
  }
  if (values != nullptr) {
    if (auto v = reads.take_user_values(answers, *values); !v)
      co_return std::unexpected(std::move(v.error()));
  }
  inventory.everything.tables.insert(inventory.everything.tables.end(), everything->begin(),
                                     everything->end());
  inventory.moves.tables.insert(inventory.moves.tables.end(), moves->begin(), moves->end());
  co_return std::expected<void, pg::Error>{};
}

asio::awaitable<std::expected<pg::Result, pg::Error>> read_target_ids(pg::Client& target,
                                                                      std::string_view username) {
  const std::array<pg::Param, 1> user_param = {pg::param(username)};
  co_return co_await target.query_one(target_ids_sql, user_param);
}

asio::awaitable<std::expected<Carried, SideError>> carry_history(
    pg::Connection& source, pg::Connection& target, const HistoryPlan& plan, std::string_view username,
    std::span<const std::int32_t> source_networks, const migrate::Digest* counted,
    const RowsStreamed& streamed, pg::Client* target_reads) {
  const auto& sql = carry_statements();
  Carried carried_rows;
  // The user's carried values first: they need no id, and a client reading
  // ahead keeps what it read only while nothing is written after it.
  for (std::size_t k = 0; k < plan.user_columns.size() && k < plan.user_values.size(); ++k) {
    const std::size_t i = static_cast<std::size_t>(plan.user_columns[k] - carried::user_columns.data());
    const auto& value = plan.user_values[k];
    const std::array<pg::Param, 2> params = {
        pg::param(username),
        value ? pg::param(pg::TimestampBytes{*value}) : pg::Param::null(pg::oid::timestamptz)};
    auto w = co_await target.execute(sql.user_write[i], params);
    if (!w) co_return on_target(std::move(w.error()));
  }

  auto ids = co_await read_target_ids(target_reads != nullptr ? *target_reads : target, username);
  if (!ids) co_return on_target(std::move(ids.error()));
  auto new_user = (*ids)[0].get<std::int32_t>("user_id");
  auto new_networks_text = (*ids)[0].get<std::string>("networks");
  if (!new_user) co_return on_target(std::move(new_user.error()));
  if (!new_networks_text) co_return on_target(std::move(new_networks_text.error()));
  const std::vector<std::int32_t> new_networks = parse_ids(*new_networks_text);
  if (new_networks.size() != source_networks.size())
    co_return on_target(pg::Error(pg::ErrorKind::row_count, "the target holds " +
                                                                std::to_string(new_networks.size()) +
                                                                " networks of the user, the source moved " +
                                                                std::to_string(source_networks.size())));
  for (std::size_t i = 0; i < new_networks.size(); ++i)
    carried_rows.networks[source_networks[i]] = new_networks[i];

  // A table counted empty in this snapshot is not copied; "Message"'s place
  // in the plan still has the ids in the target's copies rewritten.
  carried_rows.messages = plan.carries(carried::message);
  if (plan.tables.empty() || (counted != nullptr && !carries_rows(plan, *counted))) co_return carried_rows;

  const std::string old_list = id_list(source_networks.begin(), source_networks.end());
  const std::string new_list = id_list(new_networks.begin(), new_networks.end());
  const std::string new_user_text = std::to_string(*new_user);
  const std::array<pg::Param, 4> scope = {pg::param(username), pg::param(new_user_text), pg::param(old_list),
                                          pg::param(new_list)};
  if (auto s = co_await source.query_one(scope_sql, scope); !s) co_return on_source(std::move(s.error()));

  for (std::size_t i = 0; i < plan.tables.size(); ++i) {
    const carried::Table* t = plan.tables[i];
    if (counted != nullptr && counted->rows(t->name) == 0) {
      carried_rows.rows[t->name] = 0;
      continue;
    }
    if (t == &carried::message) {
      auto old_targets = co_await read_message_targets(source, old_list);
      if (!old_targets) co_return on_source(std::move(old_targets.error()));
      auto new_targets = co_await read_message_targets(target, new_list);
      if (!new_targets) co_return on_target(std::move(new_targets.error()));
      std::vector<std::int32_t> olds, news;
      for (const auto& [key, id] : *old_targets) {
        const auto it = new_targets->find({carried_rows.networks[key.first], key.second});
        if (it == new_targets->end()) continue;  // not carried: checked by the digest
        olds.push_back(id);
        news.push_back(it->second);
        carried_rows.message_targets[id] = it->second;
      }
      const std::string o = id_list(olds.begin(), olds.end()), n = id_list(news.begin(), news.end());
      const std::array<pg::Param, 2> targets = {pg::param(o), pg::param(n)};
      if (auto s = co_await source.query_one(targets_scope_sql, targets); !s)
        co_return on_source(std::move(s.error()));
    }
    auto rows = co_await pipe_table(source, target, copy_out_sql(*t, plan.columns[i]),
                                    copy_in_sql(*t, plan.columns[i]), t->name, streamed);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    carried_rows.rows[t->name] = *rows;
  }
  co_return carried_rows;
}

}  // namespace brindle::move
