/*
 * Turns runs of single-row inserts into one INSERT that unnests an array per column. send()
 * recognises a catalogue insert by its text, checks its parameters with fits() and appends them
 * through add(); send_gathered() completes the array headers, queues the statement and empties the
 * buffers. A run ends when another table's insert arrives, when it reaches the byte bound, or when
 * a call comes that can't be gathered. The last run may have no such call behind it, so the owner
 * has to call send_gathered() itself.
 */
#include "batched_inserts.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

namespace brindle::move {

namespace {

namespace tables = migrate::tables;

// The array type of each type the catalogue binds.
constexpr pg::Oid array_of(pg::Oid element) noexcept {
  // bound_oid returns only the five types listed, so the default is not reached for catalogue
  // columns.
  switch (element) {
    case pg::oid::boolean: return 1000;
    case pg::oid::bytea: return 1001;
    case pg::oid::int4: return 1007;
    case pg::oid::text: return 1009;
    case pg::oid::timestamptz: return 1185;
    default: return pg::oid::unknown;
  }
}

// A one-dimensional array's header: dimensions, whether it holds NULLs, the
// element type, its length, its lower bound.
constexpr std::size_t header_size = 5 * 4;

// Big-endian, as PostgreSQL's binary format needs: 1007 is 0x3EF and is written as 00 00 03 EF.
void put_int32(char* out, std::uint32_t v) noexcept {
  const std::array<char, 4> b{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                              static_cast<char>(v >> 8), static_cast<char>(v)};
  std::memcpy(out, b.data(), b.size());
}

void append_int32(std::string& out, std::uint32_t v) {
  char b[4];
  put_int32(b, v);
  out.append(b, 4);
}

// INSERT INTO "Channel" (network, name, ...) SELECT r.p1, r.p2, ... FROM
// ROWS FROM (pg_catalog.unnest($1), pg_catalog.unnest($2), ...) AS r(p1, p2, ...):
// the insert's columns, a literal NULL where its text has one, each other
// column's values from one array parameter, in the insert's order. The
// table is named as the library's insert names it, so both find the same one.
std::string batched_text(const tables::Table& t) {
  // k counts parameters, not columns, so a literal NULL takes no number: user_subscription selects
  // r.p1, r.p2, r.p3, NULL, r.p4 and on to r.p7, seven arrays for eight columns. No casts are
  // written, so a table with a sasl_mechanism column can't go this way; Network has one, but its
  // insert returns an id.
  std::string columns, values, arrays, names;
  std::size_t k = 0;
  for (const tables::Column& c : t.columns) {
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += tables::quoted(c.name);
    if (c.from == tables::From::null) {
      values += "NULL";
      continue;
    }
    const std::string n = std::to_string(++k);
    if (k > 1) {
      arrays += ", ";
      names += ", ";
    }
    values += "r.p" + n;
    arrays += "pg_catalog.unnest($" + n + ")";
    names += "p" + n;
  }
  return "INSERT INTO " + tables::quoted(t.name) + " (" + columns + ") SELECT " + values +
         " FROM ROWS FROM (" + arrays + ") AS r(" + names + ")";
}

const std::array<std::string, tables::all.size()>& batched_texts() {
  // Built once and kept, so views of the strings stay valid. Slots match tables::all by index,
  // empty where the insert returns an id.
  static const std::array<std::string, tables::all.size()> texts = [] {
    std::array<std::string, tables::all.size()> out;
    for (std::size_t i = 0; i < tables::all.size(); ++i)
      if (!tables::returns_id(*tables::all[i])) out[i] = batched_text(*tables::all[i]);
    return out;
  }();
  return texts;
}

// The table whose insert `sql` is, when its inserts are gathered.
const tables::Table* gathered_table(std::string_view sql) noexcept {
  for (const tables::Table* t : tables::all)
    if (!tables::returns_id(*t) && sql == t->insert_sql) return t;
  return nullptr;
}

}  // namespace

std::string_view batched_insert_sql(const tables::Table& table) noexcept {
  for (std::size_t i = 0; i < tables::all.size(); ++i)
    if (tables::all[i] == &table) return batched_texts()[i];
  return {};
}

// Value bytes are copied unconverted under one element type per array, so each parameter must
// already have its column's bound type.
bool BatchedInserts::fits(const tables::Table& table, pg::Params params) noexcept {
  if (params.size() != tables::insert_parameters(table)) return false;
  std::size_t k = 0;
  for (const tables::Column& c : table.columns) {
    if (c.from == tables::From::null) continue;
    if (params[k++].type() != tables::bound_oid(c.type)) return false;
  }
  return true;
}

void BatchedInserts::add(const tables::Table& table, pg::Params params) {
  // Switching tables drops the old columns but leaves rows_ alone, so the previous run must be
  // sent or discarded first, as send() does.
  if (table_ != &table) {
    table_ = &table;
    columns_.assign(params.size(), Column{});
    for (Column& c : columns_) c.bytes.assign(header_size, '\0');
    bytes_ = 0;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    Column& c = columns_[i];
    const pg::Param& p = params[i];
    if (p.is_null()) {
      // A length of -1 marks a NULL element, and no value bytes follow.
      append_int32(c.bytes, 0xFFFFFFFFu);
      c.has_null = true;
    } else {
      append_int32(c.bytes, static_cast<std::uint32_t>(p.length()));
      c.bytes.append(p.data(), static_cast<std::size_t>(p.length()));
    }
    bytes_ += 4 + static_cast<std::size_t>(p.length());
  }
  ++rows_;
}

void BatchedInserts::discard() noexcept {
  table_ = nullptr;
  columns_.clear();
  rows_ = 0;
  bytes_ = 0;
}

asio::awaitable<std::expected<void, pg::Error>> BatchedInserts::send_gathered() {
  if (rows_ == 0 || table_ == nullptr) co_return std::expected<void, pg::Error>{};
  std::array<pg::Param, tables::max_parameters> params;
  std::size_t k = 0;
  for (const tables::Column& c : table_->columns) {
    if (c.from == tables::From::null) continue;
    Column& column = columns_[k];
    const pg::Oid element = tables::bound_oid(c.type);
    char* h = column.bytes.data();
    put_int32(h, 1);
    // Known only once the whole run is gathered, like the row count below.
    put_int32(h + 4, column.has_null ? 1 : 0);
    put_int32(h + 8, element);
    put_int32(h + 12, static_cast<std::uint32_t>(rows_));
    put_int32(h + 16, 1);
    params[k] = pg::Param::view(array_of(element), column.bytes);
    ++k;
  }
  const std::string_view sql = batched_insert_sql(*table_);
  // Queued in the pipeline, the parameters are copied out before the call returns.
  auto sent = co_await inner_.send(pg::Operation::execute, sql, pg::Params(params).first(k));
  // Cleared on failure too, so the same rows are not queued twice.
  discard();
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, pg::Error>{};
}

asio::awaitable<std::expected<pg::Result, pg::Error>> BatchedInserts::send(pg::Operation op,
                                                                           std::string_view sql,
                                                                           pg::Params params) {
  if (gathering_ && op == pg::Operation::execute && connection_.in_pipeline()) {
    if (const tables::Table* t = gathered_table(sql); t != nullptr && fits(*t, params)) {
      if (table_ != t) {
        // An error here belongs to the earlier table's rows, but this insert's caller gets it.
        if (auto sent = co_await send_gathered(); !sent) co_return std::unexpected(std::move(sent.error()));
      }
      add(*t, params);
      // Checked after adding, so a run can pass the bound by part of its last row.
      if (bytes_ >= gathered_bytes_bound) {
        if (auto sent = co_await send_gathered(); !sent) co_return std::unexpected(std::move(sent.error()));
      }
      co_return pg::Result();
    }
  }
  // Runs even with gathering turned off, so rows gathered before still go ahead of this statement.
  if (auto sent = co_await send_gathered(); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await inner_.send(op, sql, params);
}

asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> BatchedInserts::send_batch(
    std::span<const pg::Statement> statements) {
  if (auto sent = co_await send_gathered(); !sent) {
    std::vector<std::expected<pg::Result, pg::Error>> failed;
    // One copy of the error per statement, so the answers still match the statements by index.
    for (std::size_t i = 0; i < statements.size(); ++i) failed.emplace_back(std::unexpected(sent.error()));
    co_return failed;
  }
  co_return co_await inner_.send_batch(statements);
}

}  // namespace brindle::move
