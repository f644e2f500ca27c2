// The steps both migrations share: the start (user read, user insert,
// networks read) and one network with everything under it.
#include "migrate/operations.hpp"

namespace brindle::migrate {

Outcome<Started> start_migration(pg::Client& source, pg::Client& target, std::string_view username) {
  // The errors below are copied, not moved: GCC 12 warns falsely on moving them here.
  auto user = co_await fetch_user(source, username);
  if (!user) co_return std::unexpected(user.error());

  const auto new_user_id = co_await insert_user(target, *user);
  if (!new_user_id) co_return std::unexpected(std::move(new_user_id.error()));

  auto networks = co_await fetch_networks(source, username);
  if (!networks) co_return std::unexpected(networks.error());

  co_return Started{std::move(*user), *new_user_id, std::move(*networks)};
}

Outcome<void> copy_network(pg::Client& source, pg::Client& target, std::int32_t dst_user_id,
                           const NetworkRow& net) {
  const auto new_net_id = co_await insert_network(target, dst_user_id, net);
  if (!new_net_id) co_return std::unexpected(std::move(new_net_id.error()));

  for (const tables::Table* table : tables::under_network)
    if (auto r = co_await copy_under_network(source, target, *table, dst_user_id, net.id, *new_net_id); !r)
      co_return r;
  co_return std::expected<void, MigrateError>{};
}

}  // namespace brindle::migrate
