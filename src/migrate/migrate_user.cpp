// The forward migration: the user, all networks with everything under them,
// what the user holds without a network (copy_user); then the user leaves
// the source.
#include "migrate/operations.hpp"

namespace brindle::migrate {

Outcome<void> copy_user(pg::Client& source, pg::Client& target, std::string_view username) {
  auto started = co_await start_migration(source, target, username);
  if (!started) co_return std::unexpected(std::move(started.error()));
  const std::int32_t new_user_id = started->new_user_id;

  for (const NetworkRow& net : started->networks) {
    if (auto r = co_await copy_network(source, target, new_user_id, net); !r) co_return r;
  }

  for (const tables::Table* table : tables::under_user)
    if (auto r = co_await copy_under_user(source, target, *table, username, new_user_id); !r) co_return r;
  co_return std::expected<void, MigrateError>{};
}

asio::awaitable<std::expected<void, MigrateError>> migrate_user(pg::Client& source, pg::Client& target,
                                                                std::string_view username) {
  if (auto r = co_await copy_user(source, target, username); !r) co_return r;
  co_return co_await remove_user(source, username);
}

}  // namespace brindle::migrate
