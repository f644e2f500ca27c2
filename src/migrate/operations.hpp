// The migration module's building blocks: single-row operations on "User" and
// "Network", the row copiers, and the per-network step both migrations share.
// Internal to the module; the tests include it.
#pragma once

#include "migrate/records.hpp"
#include "migrate/tables.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace brindle::migrate {

template <class T>
using Outcome = asio::awaitable<std::expected<T, MigrateError>>;

// "User" rows
Outcome<UserRow> fetch_user(pg::Client& client, std::string_view username);
Outcome<std::int32_t> insert_user(pg::Client& client, const UserRow& user);

// "Network" rows, in ascending source id
Outcome<std::vector<NetworkRow>> fetch_networks(pg::Client& client, std::string_view username);
Outcome<std::int32_t> insert_network(pg::Client& client, std::int32_t user_id, const NetworkRow& net);

// Row copiers: one read from `source`, then one insert per row into `target`,
// bound as the catalogue's columns say. `dst_user_id` is used by tables whose
// rows name their user as well as their network.
Outcome<void> copy_under_network(pg::Client& source, pg::Client& target, const tables::Table& table,
                                 std::int32_t dst_user_id, std::int32_t src_net_id, std::int32_t dst_net_id);
Outcome<void> copy_under_user(pg::Client& source, pg::Client& target, const tables::Table& table,
                              std::string_view username, std::int32_t dst_user_id);

// The copiers of each table by name.
Outcome<void> copy_channels(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                            std::int32_t dst_net_id);
Outcome<void> copy_read_receipts(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                                 std::int32_t dst_net_id);
Outcome<void> copy_delivery_receipts(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                                     std::int32_t dst_net_id);
Outcome<void> copy_web_push_subscriptions_for_network(pg::Client& source, pg::Client& target,
                                                      std::int32_t dst_user_id, std::int32_t src_net_id,
                                                      std::int32_t dst_net_id);
Outcome<void> copy_web_push_subscriptions_user_only(pg::Client& source, pg::Client& target,
                                                    std::string_view username, std::int32_t dst_user_id);

// What a migration holds once it has begun.
struct Started {
  UserRow user;
  std::int32_t new_user_id;
  std::vector<NetworkRow> networks;  // ascending source id
};

// The start of both migrations: reads the user from `source`, inserts it into
// `target`, then reads all of the user's networks from `source`.
Outcome<Started> start_migration(pg::Client& source, pg::Client& target, std::string_view username);

// Inserts one network under `dst_user_id` and copies everything under it,
// table by table in the catalogue's order (tables::under_network).
Outcome<void> copy_network(pg::Client& source, pg::Client& target, std::int32_t dst_user_id,
                           const NetworkRow& net);

// The position of the first network, in list order, whose name (or else
// whose addr) equals `keep_network` byte for byte. The one rule for both the
// reverse migration (NetworkRow) and the inventory (NetworkInfo).
template <class Network>
std::optional<std::size_t> choose_network(std::span<const Network> networks,
                                          std::string_view keep_network) noexcept {
  for (std::size_t i = 0; i < networks.size(); ++i) {
    if (networks[i].name && *networks[i].name == keep_network) return i;
    if (networks[i].addr == keep_network) return i;
  }
  return std::nullopt;
}

// The chosen network itself; nullptr when none matches.
const NetworkRow* choose_network(std::span<const NetworkRow> networks,
                                 std::string_view keep_network) noexcept;

// Everything of a migration before the user leaves the source: the forward
// one's (copy_user) or the reverse one's (copy_user_keeping). migrate_user
// and reverse_migrate_user are these, then remove_user on the source; a
// caller that does more between the two (the move carries the history
// there) runs the same statements in the same order.
Outcome<void> copy_user(pg::Client& source, pg::Client& target, std::string_view username);
Outcome<void> copy_user_keeping(pg::Client& source, pg::Client& target, std::string_view username,
                                std::string_view keep_network);

}  // namespace brindle::migrate
