// Digests, inventories and outcomes as the commands would hold them, for the
// formatting tests.
#pragma once

#include "tools/inventory.hpp"
#include "tools/move_user.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace brindle::cli::test {

// A digest with these tables and row counts, in this order.
inline Digest digest(std::initializer_list<std::pair<std::string_view, std::int32_t>> rows) {
  Digest d;
  for (const auto& [table, n] : rows) d.tables.push_back({table, n, std::to_string(n * 7)});
  return d;
}

// Everything of "alice": two networks, the second unnamed.
inline Digest everything() {
  return digest({{table::user, 1},
                 {table::network, 2},
                 {table::channel, 3},
                 {table::read_receipt, 1},
                 {table::delivery_receipt, 0},
                 {table::subscription, 2},
                 {table::user_subscription, 1}});
}

inline Inventory forward_inventory() {
  Inventory inv;
  inv.username = "alice";
  inv.admin = true;
  inv.networks = {{7, "libera", "irc.libera.chat", true}, {9, std::nullopt, "irc.oftc.net", false}};
  inv.everything = everything();
  inv.moves = inv.everything;
  inv.left_behind = {{"\"Message\"", 200}, {"\"MessageTarget\"", 0}, {"public.\"Extra\"", 3}};
  return inv;
}

// Keeping the second network, which holds 1 channel and 1 subscription.
inline Inventory reverse_inventory() {
  Inventory inv = forward_inventory();
  inv.left_behind.clear();
  inv.kept = 1;
  inv.moves = digest({{table::user, 1},
                      {table::network, 1},
                      {table::channel, 1},
                      {table::read_receipt, 0},
                      {table::delivery_receipt, 0},
                      {table::subscription, 1}});
  return inv;
}

inline MoveResult moved(Inventory inv) {
  MoveResult r;
  r.username = inv.username;
  r.reverse = inv.reverse();
  r.state = MoveState::moved;
  r.verified = true;
  r.inventory = std::move(inv);
  return r;
}

}  // namespace brindle::cli::test
