// The read-only inventory of one user: the user, the networks, what a
// migration would move (as digests, which also give the row counts) and what
// it would leave behind.
#include "migrate/digest.hpp"
#include "migrate/left_behind.hpp"
#include "migrate/operations.hpp"
#include "migrate/row_reader.hpp"

#include <brindle/migrate.hpp>

#include <array>

namespace brindle::migrate {
namespace {

// Builds an Inventory from the source by reads alone. The user and its networks come first, in one
// batch, since a missing user or an unmatched keep_network must end the call before any digest is
// computed. Digests of everything and of what moves follow, then the rows left behind. Each step
// returns early on error, so a caller gets either a complete Inventory or none.
constexpr std::string_view user_sql =
    R"(SELECT username, admin, enabled FROM public."User" WHERE username OPERATOR(pg_catalog.=) $1::pg_catalog.text)";

constexpr std::string_view networks_sql =
    R"(SELECT n.id, n.name, n.addr, n.enabled FROM public."Network" n JOIN public."User" u )"
    R"(ON n."user" OPERATOR(pg_catalog.=) u.id WHERE u.username OPERATOR(pg_catalog.=) $1::pg_catalog.text ORDER BY n.id)";

std::unexpected<MigrateError> db(pg::Error e) { return std::unexpected(MigrateError(Db{std::move(e)})); }

std::expected<NetworkInfo, pg::Error> read_network(pg::Row raw) {
  RowReader row(raw);
  NetworkInfo n{
      .id = row.get<std::int32_t>("id"),
      .name = row.get<std::optional<std::string>>("name"),
      .addr = row.get<std::string>("addr"),
      .enabled = row.get<bool>("enabled"),
  };
  if (row.error()) return std::unexpected(std::move(*row.error()));
  return n;
}

}  // namespace

// A table absent from a digest counts as 0 rows, so one skipped in the narrowed `moves` is wholly
// left: 4 rows in everything give 4 - 0 = 4, while 5 against 2 moved give 3.
std::int32_t Inventory::left_by_design(std::string_view table) const noexcept {
  return reverse() ? everything.rows(table) - moves.rows(table) : 0;
}

asio::awaitable<std::expected<Inventory, MigrateError>> read_inventory(
    pg::Client& source, std::string_view username, std::optional<std::string_view> keep_network) {
  co_return co_await read_inventory(source, username, keep_network, DigestForm{});
}

asio::awaitable<std::expected<Inventory, MigrateError>> read_inventory(
    pg::Client& source, std::string_view username, std::optional<std::string_view> keep_network,
    DigestForm form, std::span<const std::string_view> counted_elsewhere) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  Inventory inv;

  // The user and its networks, read together.
  const std::array<pg::Statement, 2> reads = {
      {{pg::Operation::query_opt, user_sql, params}, {pg::Operation::query, networks_sql, params}}};
  auto both = co_await source.batch(reads);
  auto& user = both[0];
  auto& networks = both[1];
  if (!user) co_return db(std::move(user.error()));
  // Tested before the networks result, which for an unknown username would merely be an empty
  // list.
  if (user->empty()) co_return std::unexpected(UserNotFound{std::string(username)});
  {
    RowReader row((*user)[0]);
    inv.username = row.get<std::string>("username");
    inv.admin = row.get<bool>("admin");
    inv.enabled = row.get<bool>("enabled");
    if (row.error()) co_return db(std::move(*row.error()));
  }

  if (!networks) co_return db(std::move(networks.error()));
  for (const pg::Row row : *networks) {
    auto n = read_network(row);
    if (!n) co_return db(std::move(n.error()));
    inv.networks.push_back(std::move(*n));
  }

  if (keep_network) {
    // `kept` is an index into inv.networks, not a network id, so that vector must keep its order
    // from here on.
    inv.kept = choose_network<NetworkInfo>(inv.networks, *keep_network);
    if (!inv.kept) co_return std::unexpected(NetworkNotFound{std::string(*keep_network)});
  }

  // No network id means $2 is NULL and every network is in scope; true adds the network-less
  // tables.
  auto everything = co_await read_digest(source, {username, std::nullopt, true}, form);
  if (!everything) co_return db(std::move(everything.error()));
  inv.everything = std::move(*everything);
  if (inv.kept) {
    // Rows are hashed with their network's position within the scope: a kept network that is third
    // of three hashes as 3 in everything but as 1 here, so the two digests' sums are not
    // comparable, only their row counts.
    auto moves = co_await read_digest(source, {username, inv.networks[*inv.kept].id, false}, form);
    if (!moves) co_return db(std::move(moves.error()));
    inv.moves = std::move(*moves);
  } else {
    inv.moves = inv.everything;
  }

  auto left = co_await find_left_behind(source, username, counted_elsewhere);
  if (!left) co_return db(std::move(left.error()));
  inv.left_behind = std::move(*left);
  co_return inv;
}

}  // namespace brindle::migrate
