// A content digest of what a migration moves, computed by the server.
//
// Per table: the number of rows and an order-independent sum of a hash of
// each row's copied columns. Ids are left out; each row under a network is
// tied to it by the network's position among the networks in scope
// (ascending id), so a source and a target digest compare equal exactly when
// the same content hangs off the same networks. Instants are compared as
// epoch numbers and byte strings as hex, so the sessions' TimeZone, DateStyle
// and bytea_output do not matter; text is hashed as UTF-8, so neither does
// the databases' encoding.
#pragma once

#include <brindle/pg.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

struct TableDigest {
  std::string_view table;  // e.g. "Channel"; see table names below
  std::int32_t rows = 0;
  std::string sum;
  friend bool operator==(const TableDigest&, const TableDigest&) = default;
};

// The tables in the order they are listed, the network-less subscriptions
// apart from those of a network.
namespace table {
inline constexpr std::string_view user = "User";
inline constexpr std::string_view network = "Network";
inline constexpr std::string_view channel = "Channel";
inline constexpr std::string_view read_receipt = "ReadReceipt";
inline constexpr std::string_view delivery_receipt = "DeliveryReceipt";
inline constexpr std::string_view subscription = "WebPushSubscription";
inline constexpr std::string_view user_subscription = "WebPushSubscription (no network)";
}  // namespace table

struct Digest {
  std::vector<TableDigest> tables;
  std::int32_t rows(std::string_view table) const noexcept;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// What to digest for one user.
struct DigestScope {
  std::string_view username;
  std::optional<std::int32_t> network_id;  // only this network, else all of the user's
  bool user_subscriptions = true;          // the network-less subscriptions too
};

asio::awaitable<std::expected<Digest, pg::Error>> read_digest(pg::Client& client, DigestScope scope);

// Tables whose rows or sums differ (both digests of the same scope kind).
std::vector<std::string_view> differing_tables(const Digest& a, const Digest& b);

}  // namespace brindle::cli
