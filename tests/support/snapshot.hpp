// Canonical text dumps of database contents, for comparing databases.
//
// Values print as NULL or as a quoted string ('' is the empty string), byte
// strings in hex, instants in UTC with microseconds. Per-user dumps contain
// no ids: networks are numbered by their position among the user's networks
// (ascending id), and the rows under a network are sorted by all columns.
#pragma once

#include "support/cluster.hpp"

#include <string>
#include <string_view>

namespace brindle::test {

// Everything a forward migration moves for `username`: the user row's copied
// columns, each network with its channels, read receipts, delivery receipts
// and web push subscriptions (with the owning user's name), then the
// network-less subscriptions. Equal snapshots mean equal user data.
// A missing user gives "no user '<name>'\n".
std::string snapshot_user(Cluster& cluster, std::string_view db, std::string_view username);

// The user row's copied columns and the one network at `network_position`
// (1-based, ascending id) with everything under it; the network is printed
// without its position, so a one-network target compares with any source
// network. Throws std::out_of_range when there is no such network.
std::string snapshot_user_network(Cluster& cluster, std::string_view db, std::string_view username,
                                  int network_position);

// Every row of every table in the database, ids and all columns included,
// ordered by id; for checking that a database did not change.
std::string snapshot_database(Cluster& cluster, std::string_view db);

// The single integer that `sql` returns (e.g. a SELECT count(*)).
long count(Cluster& cluster, std::string_view db, std::string_view sql);

}  // namespace brindle::test
