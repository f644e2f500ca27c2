// Rows under a user that the library does not move.
//
// The catalogue's foreign keys are followed from "User" and "Network"
// outwards, transitively; every table found that is not one of the six the
// library moves holds rows that stay behind in the source and go when its
// deletion of the user cascades. For each such table, this user's rows are
// counted through the same foreign keys.
#pragma once

#include <brindle/pg.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

struct LeftBehind {
  std::string table;  // as the catalogue names it, e.g. "Message" (quoted when it needs to be)
  std::int32_t rows = 0;
};

// Every table beyond the six that references "User" or "Network", directly or
// through other tables, with the number of `username`'s rows in it; in the
// catalogue's name order.
asio::awaitable<std::expected<std::vector<LeftBehind>, pg::Error>> find_left_behind(
    pg::Client& client, std::string_view username);

std::int32_t total_rows(const std::vector<LeftBehind>& tables) noexcept;

}  // namespace brindle::cli
