// The reverse migration: the user with one chosen network and everything
// under it; then the user leaves the source.
#include "migrate/operations.hpp"

namespace brindle::migrate {

// Wraps the template overload, which gives an index, and turns that into a pointer into the
// caller's span, or null when no network is chosen. The pointer is good only while the networks it
// points into stay alive.
const NetworkRow* choose_network(std::span<const NetworkRow> networks,
                                 std::string_view keep_network) noexcept {
  const auto chosen = choose_network<NetworkRow>(networks, keep_network);
  return chosen ? &networks[*chosen] : nullptr;
}

Outcome<void> copy_user_keeping(pg::Client& source, pg::Client& target, std::string_view username,
                                std::string_view keep_network) {
  auto started = co_await start_migration(source, target, username);
  if (!started) co_return std::unexpected(std::move(started.error()));

  const NetworkRow* net = choose_network(started->networks, keep_network);
  // By now the user has its new id in the target, and nothing here undoes that.
  if (net == nullptr) co_return std::unexpected(NetworkNotFound{std::string(keep_network)});

  // net points into started, which stays in this coroutine's frame until the awaited copy is done.
  co_return co_await copy_network(source, target, started->new_user_id, *net);
}

asio::awaitable<std::expected<void, MigrateError>> reverse_migrate_user(pg::Client& source,
                                                                        pg::Client& target,
                                                                        std::string_view username,
                                                                        std::string_view keep_network) {
  // The delete comes last: a failed copy returns here, before remove_user touches the source.
  if (auto r = co_await copy_user_keeping(source, target, username, keep_network); !r) co_return r;
  co_return co_await remove_user(source, username);
}

}  // namespace brindle::migrate
