// Row copiers: the rows under one network (or a user's network-less push
// subscriptions) are read from the source in one query, then inserted into
// the target one row at a time, each insert awaited before the next. The
// insert's parameters are bound from the catalogue's columns, as views into
// the source's result; nothing is copied per row, and each column's name is
// looked up once per result.
#include "migrate/operations.hpp"
#include "migrate/tables.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

namespace brindle::migrate {

namespace {

using tables::From;
using tables::Type;

// The ids the target gave the copied user and network.
struct NewIds {
  std::int32_t user = 0;
  std::int32_t network = 0;
};

// A column of the read: found by its name once per result, then read at that
// position on every row. A column the result lacks is read by name, which
// reports it missing.
struct ReadColumn {
  const tables::Column* column;
  std::optional<int> position;

  template <class T>
  std::expected<T, pg::Error> get(pg::Row row) const {
    return position ? row.at<T>(*position) : row.get<T>(column->name);
  }
};

template <class T>
std::expected<pg::Param, pg::Error> bind_as(pg::Row row, const ReadColumn& read) {
  if (read.column->nullable) {
    auto v = read.get<std::optional<T>>(row);
    if (!v) return std::unexpected(std::move(v.error()));
    return pg::param(*v);
  }
  auto v = read.get<T>(row);
  if (!v) return std::unexpected(std::move(v.error()));
  return pg::param(*v);
}

// The parameter for one source column of `row`, viewing the result's bytes;
// an error when the row breaks the read's contract (missing, NULL where not
// allowed, another type).
std::expected<pg::Param, pg::Error> bind_column(pg::Row row, const ReadColumn& read) {
  switch (read.column->type) {
    case Type::text:
    case Type::sasl_mechanism: return bind_as<std::string_view>(row, read);
    case Type::boolean: return bind_as<bool>(row, read);
    case Type::int4: return bind_as<std::int32_t>(row, read);
    case Type::bytea: return bind_as<pg::BytesView>(row, read);
    case Type::timestamptz:
      // Instants go through as the server sent them, so its whole range survives.
      return bind_as<pg::TimestampBytes>(row, read);
  }
  return std::unexpected(pg::Error(pg::ErrorKind::decoding, "a column of an unknown type"));
}

using Insert = std::array<pg::Param, tables::max_parameters>;

// Fills the insert's parameters from one source row, or reports the first
// column that breaks the read's contract.
std::optional<pg::Error> bind_row(const tables::Table& table, std::span<const ReadColumn> reads, pg::Row row,
                                  NewIds ids, Insert& params) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    switch (table.columns[i].from) {
      case From::source: {
        auto p = bind_column(row, reads[i]);
        if (!p) return std::move(p.error());
        params[n++] = *p;
        break;
      }
      case From::new_user: params[n++] = pg::param(ids.user); break;
      case From::new_network: params[n++] = pg::param(ids.network); break;
      case From::null: break;
    }
  }
  return std::nullopt;
}

Outcome<void> copy_rows(pg::Client& source, pg::Client& target, const tables::Table& table,
                        pg::Params read_params, NewIds ids) {
  auto rows = co_await source.query(table.read_sql, read_params);
  if (!rows) co_return std::unexpected(Db{std::move(rows.error())});
  std::vector<ReadColumn> reads;
  reads.reserve(table.columns.size());
  for (const tables::Column& column : table.columns)
    reads.push_back({&column, rows->find_column(column.name)});
  Insert params;
  const pg::Params bound = pg::Params(params).first(tables::insert_parameters(table));
  for (const pg::Row row : *rows) {
    if (auto broken = bind_row(table, reads, row, ids, params))
      co_return std::unexpected(Db{std::move(*broken)});
    auto inserted = co_await target.execute(table.insert_sql, bound);
    if (!inserted) co_return std::unexpected(Db{std::move(inserted.error())});
  }
  co_return std::expected<void, MigrateError>{};
}

}  // namespace

Outcome<void> copy_under_network(pg::Client& source, pg::Client& target, const tables::Table& table,
                                 std::int32_t dst_user_id, std::int32_t src_net_id, std::int32_t dst_net_id) {
  const std::array read{pg::param(src_net_id)};
  co_return co_await copy_rows(source, target, table, read, {dst_user_id, dst_net_id});
}

Outcome<void> copy_under_user(pg::Client& source, pg::Client& target, const tables::Table& table,
                              std::string_view username, std::int32_t dst_user_id) {
  const std::array read{pg::param(username)};
  co_return co_await copy_rows(source, target, table, read, {dst_user_id, 0});
}

Outcome<void> copy_channels(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                            std::int32_t dst_net_id) {
  return copy_under_network(source, target, tables::channel, 0, src_net_id, dst_net_id);
}

Outcome<void> copy_read_receipts(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                                 std::int32_t dst_net_id) {
  return copy_under_network(source, target, tables::read_receipt, 0, src_net_id, dst_net_id);
}

Outcome<void> copy_delivery_receipts(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                                     std::int32_t dst_net_id) {
  return copy_under_network(source, target, tables::delivery_receipt, 0, src_net_id, dst_net_id);
}

Outcome<void> copy_web_push_subscriptions_for_network(pg::Client& source, pg::Client& target,
                                                      std::int32_t dst_user_id, std::int32_t src_net_id,
                                                      std::int32_t dst_net_id) {
  return copy_under_network(source, target, tables::network_subscription, dst_user_id, src_net_id,
                            dst_net_id);
}

Outcome<void> copy_web_push_subscriptions_user_only(pg::Client& source, pg::Client& target,
                                                    std::string_view username, std::int32_t dst_user_id) {
  return copy_under_user(source, target, tables::user_subscription, username, dst_user_id);
}

}  // namespace brindle::migrate
