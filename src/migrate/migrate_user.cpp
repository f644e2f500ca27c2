// The forward migration: the user, all networks with everything under them,
// the network-less push subscriptions; then the user leaves the source.
#include "migrate/operations.hpp"

namespace brindle::migrate {

asio::awaitable<std::expected<void, MigrateError>> migrate_user(pg::Client& source,
                                                                pg::Client& target,
                                                                std::string_view username) {
  const auto user = co_await fetch_user(source, username);
  if (!user) co_return std::unexpected(std::move(user.error()));

  const auto new_user_id = co_await insert_user(target, *user);
  if (!new_user_id) co_return std::unexpected(std::move(new_user_id.error()));

  const auto networks = co_await fetch_networks(source, username);
  if (!networks) co_return std::unexpected(std::move(networks.error()));

  for (const NetworkRow& net : *networks) {
    if (auto r = co_await copy_network(source, target, *new_user_id, net); !r) co_return r;
  }

  if (auto r = co_await copy_web_push_subscriptions_user_only(source, target, username,
                                                              *new_user_id);
      !r) {
    co_return r;
  }

  co_return co_await remove_user(source, username);
}

}  // namespace brindle::migrate
