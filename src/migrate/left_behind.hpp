// The rows left behind, for a caller that carries some of those tables
// itself and counts their rows its own way. Internal to the module; the move
// layer includes it.
#pragma once

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace brindle::migrate {

// find_left_behind, with the tables of schema "public" named in
// `counted_elsewhere` (as the catalogue names them, e.g. "Message") neither
// counted nor listed: the same statements but for those tables' counts.
asio::awaitable<std::expected<std::vector<LeftBehind>, pg::Error>> find_left_behind(
    pg::Client& client, std::string_view username, std::span<const std::string_view> counted_elsewhere);

}  // namespace brindle::migrate
