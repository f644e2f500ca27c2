// How results are shown: lines for people and JSON for programs.
#pragma once

#include "digest.hpp"
#include "inventory.hpp"
#include "left_behind.hpp"
#include "move_user.hpp"
#include "output.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace brindle::cli {

// A digest's table for people: "Channel", "WebPushSubscription" (no network).
std::string table_text(std::string_view table);
// "3 networks, 12 channels, 6 read receipts, ..." for the tables of a digest.
std::string counts_text(const Digest& digest);
// What a reverse migration leaves by design; "" for a forward migration.
std::string by_design_text(const Inventory& inventory);
// A network for people: its name, or its addr when it has none.
std::string network_text(const NetworkInfo& network);

nlohmann::json counts_json(const Digest& digest);
nlohmann::json left_behind_json(const std::vector<LeftBehind>& tables);
nlohmann::json networks_json(const Inventory& inventory);
nlohmann::json by_design_json(const Inventory& inventory);

// One user's outcome: a line on stdout on success; on failure the error and
// what the databases now hold, on stderr.
void print_move(Output& out, const MoveResult& result);
nlohmann::json move_json(const Output& out, const MoveResult& result);

}  // namespace brindle::cli
