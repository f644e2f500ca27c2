// Digests, inventories and outcomes as the commands would hold them, for the
// formatting tests.
#pragma once

#include "report/move_report.hpp"
#include "report/move_report.hpp"

#include "migrate/tables.hpp"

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
  return digest({{migrate::tables::user.label, 1},
                 {migrate::tables::network.label, 2},
                 {migrate::tables::channel.label, 3},
                 {migrate::tables::read_receipt.label, 1},
                 {migrate::tables::delivery_receipt.label, 0},
                 {migrate::tables::network_subscription.label, 2},
                 {migrate::tables::user_subscription.label, 1}});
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
  inv.moves = digest({{migrate::tables::user.label, 1},
                      {migrate::tables::network.label, 1},
                      {migrate::tables::channel.label, 1},
                      {migrate::tables::read_receipt.label, 0},
                      {migrate::tables::delivery_receipt.label, 0},
                      {migrate::tables::network_subscription.label, 1}});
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
