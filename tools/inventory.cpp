/*
 * Builds an Inventory from the source step by step and stops at the first failure, so a caller
 * gets either a complete one or a single error. The user and network rows come from one batch, and
 * the network chosen from them decides whether a second digest has to be read. The functions that
 * work on a finished Inventory depend on whether a network was kept.
 */
#include "inventory.hpp"

#include <array>

namespace brindle::cli {
namespace {

constexpr std::string_view user_sql = R"(SELECT username, admin, enabled FROM "User" WHERE username = $1)";

// Joining through the username lets this run in the same batch as the user's own query, before the
// id is known. The order by id is what gives choose_network its "first".
constexpr std::string_view networks_sql =
    R"(SELECT n.id, n.name, n.addr, n.enabled FROM "Network" n JOIN "User" u ON n."user" = u.id )"
    R"(WHERE u.username = $1 ORDER BY n.id)";

std::unexpected<migrate::MigrateError> db(pg::Error e) {
  return std::unexpected(migrate::MigrateError(migrate::Db{std::move(e)}));
}

std::expected<NetworkInfo, pg::Error> read_network(const pg::Row& row) {
  NetworkInfo n;
  auto id = row.get<std::int32_t>("id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Two layers: the outer one fails when the read fails, the inner one is empty for a network
  // without a name, which is not an error.
  auto name = row.get<std::optional<std::string>>("name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto addr = row.get<std::string>("addr");
  if (!addr) return std::unexpected(std::move(addr.error()));
  auto enabled = row.get<bool>("enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return NetworkInfo{*id, std::move(*name), std::move(*addr), *enabled};
}

}  // namespace

std::int32_t Inventory::left_by_design(std::string_view table) const noexcept {
  // With 120 rows in all and 45 of them moving, 75 stay.
  return reverse() ? everything.rows(table) - moves.rows(table) : 0;
}

std::optional<std::size_t> choose_network(const std::vector<NetworkInfo>& networks,
                                          std::string_view keep_network) noexcept {
  for (std::size_t i = 0; i < networks.size(); ++i) {
    // Both tests are made on one network before the next, so an addr match at index 0 wins over a
    // name match at index 1.
    if (networks[i].name && *networks[i].name == keep_network) return i;
    if (networks[i].addr == keep_network) return i;
  }
  return std::nullopt;
}

asio::awaitable<std::expected<Inventory, migrate::MigrateError>> read_inventory(
    pg::Client& source, std::string_view username, std::optional<std::string_view> keep_network) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  Inventory inv;

  // The user and its networks, read together.
  const std::array<pg::Statement, 2> reads = {{{pg::Operation::query_opt, user_sql, params},
                                               {pg::Operation::query, networks_sql, params}}};
  auto both = co_await source.batch(reads);
  auto& user = both[0];
  auto& networks = both[1];
  if (!user) co_return db(std::move(user.error()));
  // A query that finds nobody succeeds with no rows, so this must come before row 0 is taken.
  if (user->empty()) co_return std::unexpected(migrate::UserNotFound{std::string(username)});
  {
    const pg::Row row = (*user)[0];
    auto name = row.get<std::string>("username");
    if (!name) co_return db(std::move(name.error()));
    auto admin = row.get<bool>("admin");
    if (!admin) co_return db(std::move(admin.error()));
    auto enabled = row.get<bool>("enabled");
    if (!enabled) co_return db(std::move(enabled.error()));
    inv.username = std::move(*name);
    inv.admin = *admin;
    inv.enabled = *enabled;
  }

  if (!networks) co_return db(std::move(networks.error()));
  for (const pg::Row row : *networks) {
    auto n = read_network(row);
    if (!n) co_return db(std::move(n.error()));
    inv.networks.push_back(std::move(*n));
  }

  // Settled before the digests, so a network that matches nothing ends the read early.
  if (keep_network) {
    inv.kept = choose_network(inv.networks, *keep_network);
    if (!inv.kept) co_return std::unexpected(migrate::NetworkNotFound{std::string(*keep_network)});
  }

  auto everything = co_await read_digest(source, {username, std::nullopt, true});
  if (!everything) co_return db(std::move(everything.error()));
  inv.everything = std::move(*everything);
  if (inv.kept) {
    auto moves = co_await read_digest(source, {username, inv.networks[*inv.kept].id, false});
    if (!moves) co_return db(std::move(moves.error()));
    inv.moves = std::move(*moves);
  } else {
    // Without a kept network everything moves, so the digest is copied instead of read again.
    inv.moves = inv.everything;
  }

  auto left = co_await find_left_behind(source, username);
  if (!left) co_return db(std::move(left.error()));
  inv.left_behind = std::move(*left);
  co_return inv;
}

DigestScope target_scope(const Inventory& inventory, std::string_view username) noexcept {
  // No network id is given even in reverse; the last field repeats the one the moves digest was
  // read with: false with a kept network, true without.
  return {username, std::nullopt, !inventory.reverse()};
}

}  // namespace brindle::cli
