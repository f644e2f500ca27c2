// The migration module's building blocks: single-row operations on "User" and
// "Network", the row copiers, and the per-network step both migrations share.
// Internal to the module; the tests include it.
#pragma once

#include "migrate/records.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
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

// Row copiers: one read from `source`, then one insert per row into `target`.
Outcome<void> copy_channels(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                            std::int32_t dst_net_id);
Outcome<void> copy_read_receipts(pg::Client& source, pg::Client& target, std::int32_t src_net_id,
                                 std::int32_t dst_net_id);
Outcome<void> copy_delivery_receipts(pg::Client& source, pg::Client& target,
                                     std::int32_t src_net_id, std::int32_t dst_net_id);
Outcome<void> copy_web_push_subscriptions_for_network(pg::Client& source, pg::Client& target,
                                                      std::int32_t dst_user_id,
                                                      std::int32_t src_net_id,
                                                      std::int32_t dst_net_id);
Outcome<void> copy_web_push_subscriptions_user_only(pg::Client& source, pg::Client& target,
                                                    std::string_view username,
                                                    std::int32_t dst_user_id);

// What a migration holds once it has begun.
struct Started {
  UserRow user;
  std::int32_t new_user_id;
  std::vector<NetworkRow> networks;  // ascending source id
};

// The start of both migrations: reads the user from `source`, inserts it into
// `target`, then reads all of the user's networks from `source`.
Outcome<Started> start_migration(pg::Client& source, pg::Client& target,
                                 std::string_view username);

// Inserts one network under `dst_user_id` and copies everything under it:
// channels, delivery receipts, read receipts, web push subscriptions.
Outcome<void> copy_network(pg::Client& source, pg::Client& target, std::int32_t dst_user_id,
                           const NetworkRow& net);

// The first network, in list order, whose name (or else whose addr) equals
// `keep_network` byte for byte; nullptr when none does.
const NetworkRow* choose_network(std::span<const NetworkRow> networks,
                                 std::string_view keep_network) noexcept;

}  // namespace brindle::migrate
