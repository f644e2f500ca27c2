// Row copiers: the rows under one network (or a user's network-less push
// subscriptions) are read from the source in one query, then inserted into
// the target one row at a time, each insert awaited before the next. Values
// are bound as views into the source's result; nothing is copied per row.
#include "migrate/operations.hpp"
#include "migrate/row_reader.hpp"

#include <array>

namespace brindle::migrate {

namespace {

using OptView = std::optional<std::string_view>;
// Instants go through as the server sent them, so its whole range survives.
using Instant = pg::TimestampBytes;

constexpr std::string_view read_channels_sql =
    "SELECT name, key, detached, detached_internal_msgid, relay_detached, reattach_on, "
    "detach_after, detach_on FROM \"Channel\" WHERE network = $1";
constexpr std::string_view insert_channel_sql =
    "INSERT INTO \"Channel\" (network, name, key, detached, detached_internal_msgid, "
    "relay_detached, reattach_on, detach_after, detach_on) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9)";

constexpr std::string_view read_read_receipts_sql =
    "SELECT target, timestamp FROM \"ReadReceipt\" WHERE network = $1";
constexpr std::string_view insert_read_receipt_sql =
    "INSERT INTO \"ReadReceipt\" (network, target, timestamp) VALUES ($1, $2, $3)";

constexpr std::string_view read_delivery_receipts_sql =
    "SELECT target, client, internal_msgid FROM \"DeliveryReceipt\" WHERE network = $1";
constexpr std::string_view insert_delivery_receipt_sql =
    "INSERT INTO \"DeliveryReceipt\" (network, target, client, internal_msgid) VALUES ($1, $2, "
    "$3, $4)";

constexpr std::string_view read_network_subscriptions_sql =
    "SELECT created_at, updated_at, endpoint, key_vapid, key_auth, key_p256dh FROM "
    "\"WebPushSubscription\" WHERE network = $1";
constexpr std::string_view insert_network_subscription_sql =
    "INSERT INTO \"WebPushSubscription\" (created_at, updated_at, \"user\", network, endpoint, "
    "key_vapid, key_auth, key_p256dh) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";

constexpr std::string_view read_user_subscriptions_sql =
    "SELECT wps.created_at, wps.updated_at, wps.endpoint, wps.key_vapid, wps.key_auth, "
    "wps.key_p256dh FROM \"WebPushSubscription\" wps JOIN \"User\" u ON wps.\"user\" = u.id "
    "WHERE u.username = $1 AND wps.network IS NULL";
constexpr std::string_view insert_user_subscription_sql =
    "INSERT INTO \"WebPushSubscription\" (created_at, updated_at, \"user\", network, endpoint, "
    "key_vapid, key_auth, key_p256dh) VALUES ($1, $2, $3, NULL, $4, $5, $6, $7)";

// Fills the insert's parameters from one source row, or reports the first
// column that breaks the read's contract.
template <std::size_t N>
using Insert = std::array<pg::Param, N>;

template <std::size_t N, class Bind>
Outcome<void> copy_rows(pg::Client& source, pg::Client& target, std::string_view read_sql,
                        pg::Params read_params, std::string_view insert_sql, Bind bind) {
  auto rows = co_await source.query(read_sql, read_params);
  if (!rows) co_return std::unexpected(Db{std::move(rows.error())});
  Insert<N> params;
  for (const pg::Row row : *rows) {
    if (auto broken = bind(row, params)) co_return std::unexpected(Db{std::move(*broken)});
    auto inserted = co_await target.execute(insert_sql, params);
    if (!inserted) co_return std::unexpected(Db{std::move(inserted.error())});
  }
  co_return std::expected<void, MigrateError>{};
}

// The six columns both subscription reads deliver.
struct Subscription {
  Instant created_at;
  Instant updated_at;
  std::string_view endpoint;
  OptView key_vapid;
  OptView key_auth;
  OptView key_p256dh;
};

std::expected<Subscription, pg::Error> read_subscription(pg::Row raw) {
  RowReader row(raw);
  Subscription s{
      .created_at = row.get<Instant>("created_at"),
      .updated_at = row.get<Instant>("updated_at"),
      .endpoint = row.get<std::string_view>("endpoint"),
      .key_vapid = row.get<OptView>("key_vapid"),
      .key_auth = row.get<OptView>("key_auth"),
      .key_p256dh = row.get<OptView>("key_p256dh"),
  };
  if (row.error()) return std::unexpected(std::move(*row.error()));
  return s;
}

}  // namespace

Outcome<void> copy_channels(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                            std::int32_t dst_net_id) {
  const std::array read{pg::param(src_net_id)};
  co_return co_await copy_rows<9>(
      source, target, read_channels_sql, read, insert_channel_sql,
      [dst_net_id](pg::Row raw, Insert<9>& p) -> std::optional<pg::Error> {
        RowReader row(raw);
        const auto name = row.get<std::string_view>("name");
        const auto key = row.get<OptView>("key");
        const auto detached = row.get<bool>("detached");
        const auto detached_internal_msgid = row.get<OptView>("detached_internal_msgid");
        const auto relay_detached = row.get<std::int32_t>("relay_detached");
        const auto reattach_on = row.get<std::int32_t>("reattach_on");
        const auto detach_after = row.get<std::int32_t>("detach_after");
        const auto detach_on = row.get<std::int32_t>("detach_on");
        if (row.error()) return std::move(row.error());
        p = {pg::param(dst_net_id),     pg::param(name),         pg::param(key),
             pg::param(detached),       pg::param(detached_internal_msgid),
             pg::param(relay_detached), pg::param(reattach_on),  pg::param(detach_after),
             pg::param(detach_on)};
        return std::nullopt;
      });
}

Outcome<void> copy_read_receipts(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                                 std::int32_t dst_net_id) {
  const std::array read{pg::param(src_net_id)};
  co_return co_await copy_rows<3>(
      source, target, read_read_receipts_sql, read, insert_read_receipt_sql,
      [dst_net_id](pg::Row raw, Insert<3>& p) -> std::optional<pg::Error> {
        RowReader row(raw);
        const auto receipt_target = row.get<std::string_view>("target");
        const auto timestamp = row.get<Instant>("timestamp");
        if (row.error()) return std::move(row.error());
        p = {pg::param(dst_net_id), pg::param(receipt_target), pg::param(timestamp)};
        return std::nullopt;
      });
}

Outcome<void> copy_delivery_receipts(pg::Client& source, pg::Client& target,
                                     std::int32_t src_net_id, std::int32_t dst_net_id) {
  const std::array read{pg::param(src_net_id)};
  co_return co_await copy_rows<4>(
      source, target, read_delivery_receipts_sql, read, insert_delivery_receipt_sql,
      [dst_net_id](pg::Row raw, Insert<4>& p) -> std::optional<pg::Error> {
        RowReader row(raw);
        const auto receipt_target = row.get<std::string_view>("target");
        const auto client = row.get<std::string_view>("client");
        const auto internal_msgid = row.get<std::string_view>("internal_msgid");
        if (row.error()) return std::move(row.error());
        p = {pg::param(dst_net_id), pg::param(receipt_target), pg::param(client),
             pg::param(internal_msgid)};
        return std::nullopt;
      });
}

Outcome<void> copy_web_push_subscriptions_for_network(pg::Client& source, pg::Client& target,
                                                      std::int32_t dst_user_id,
                                                      std::int32_t src_net_id,
                                                      std::int32_t dst_net_id) {
  const std::array read{pg::param(src_net_id)};
  co_return co_await copy_rows<8>(
      source, target, read_network_subscriptions_sql, read, insert_network_subscription_sql,
      [dst_user_id, dst_net_id](pg::Row raw, Insert<8>& p) -> std::optional<pg::Error> {
        auto s = read_subscription(raw);
        if (!s) return std::move(s.error());
        p = {pg::param(s->created_at), pg::param(s->updated_at), pg::param(dst_user_id),
             pg::param(dst_net_id),    pg::param(s->endpoint),   pg::param(s->key_vapid),
             pg::param(s->key_auth),   pg::param(s->key_p256dh)};
        return std::nullopt;
      });
}

Outcome<void> copy_web_push_subscriptions_user_only(pg::Client& source, pg::Client& target,
                                                    std::string_view username,
                                                    std::int32_t dst_user_id) {
  const std::array read{pg::param(username)};
  co_return co_await copy_rows<7>(
      source, target, read_user_subscriptions_sql, read, insert_user_subscription_sql,
      [dst_user_id](pg::Row raw, Insert<7>& p) -> std::optional<pg::Error> {
        auto s = read_subscription(raw);
        if (!s) return std::move(s.error());
        p = {pg::param(s->created_at), pg::param(s->updated_at), pg::param(dst_user_id),
             pg::param(s->endpoint),   pg::param(s->key_vapid),  pg::param(s->key_auth),
             pg::param(s->key_p256dh)};
        return std::nullopt;
      });
}

}  // namespace brindle::migrate
