// One network with everything under it, the step both migrations repeat.
#include "migrate/operations.hpp"

namespace brindle::migrate {

// Inserts the network row first, because the id the target returns for it is what the four copiers
// write as parent id, while net.id still selects the rows in the source. The first failure ends
// the copy; rows already inserted are not undone here.
Outcome<void> copy_network(pg::Client& source, pg::Client& target, std::int32_t dst_user_id,
                           const NetworkRow& net) {
  const auto new_net_id = co_await insert_network(target, dst_user_id, net);
  if (!new_net_id) co_return std::unexpected(std::move(new_net_id.error()));

  if (auto r = co_await copy_channels(source, target, net.id, *new_net_id); !r) co_return r;
  if (auto r = co_await copy_delivery_receipts(source, target, net.id, *new_net_id); !r) co_return r;
  if (auto r = co_await copy_read_receipts(source, target, net.id, *new_net_id); !r) co_return r;
  co_return co_await copy_web_push_subscriptions_for_network(source, target, dst_user_id, net.id,
                                                             *new_net_id);
}

}  // namespace brindle::migrate
