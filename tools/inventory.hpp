// What the source holds for one user, read before anything is written: the
// user, the networks, what a migration would move (as a digest, which also
// gives the row counts) and what it would leave behind.
#pragma once

#include "digest.hpp"
#include "left_behind.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

// Only what may be shown: never a password, key or certificate.
struct NetworkInfo {
  std::int32_t id = 0;
  std::optional<std::string> name;
  std::string addr;
  bool enabled = true;
};

struct Inventory {
  std::string username;
  bool admin = false;
  bool enabled = true;
  std::vector<NetworkInfo> networks;  // ascending id
  std::optional<std::size_t> kept;    // a reverse migration's network, as an index into networks
  Digest moves;                       // what the migration would move
  Digest everything;                  // all of the user's rows in the six tables
  std::vector<LeftBehind> left_behind;

  bool reverse() const noexcept { return kept.has_value(); }
  // Rows a reverse migration leaves behind by design, per table (everything - moves).
  std::int32_t left_by_design(std::string_view table) const noexcept;
};

// The network a reverse migration keeps, chosen as the library chooses it:
// the first, in ascending id, whose name or else whose addr equals
// `keep_network` byte for byte.
std::optional<std::size_t> choose_network(const std::vector<NetworkInfo>& networks,
                                          std::string_view keep_network) noexcept;

// Fails with UserNotFound, NetworkNotFound (when `keep_network` is given and
// matches none) or Db.
asio::awaitable<std::expected<Inventory, migrate::MigrateError>> read_inventory(
    pg::Client& source, std::string_view username, std::optional<std::string_view> keep_network);

// The scope of the digest of what arrives in the target under `username`.
DigestScope target_scope(const Inventory& inventory, std::string_view username) noexcept;

}  // namespace brindle::cli
