// Fills a test database with soju-like data through plain SQL.
//
// Instants are given as PostgreSQL text, e.g. "2024-01-02 03:04:05.123456+00";
// byte strings as raw bytes in a std::string (any byte, NUL included).
#pragma once

#include "support/cluster.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

struct SeedChannel {
  std::string name;
  Value key;
  bool detached = false;
  Value detached_internal_msgid;
  int relay_detached = 0;
  int reattach_on = 0;
  int detach_after = 0;
  int detach_on = 0;
};

struct SeedReadReceipt {
  std::string target;
  std::string timestamp;
};

struct SeedDeliveryReceipt {
  std::string target;
  std::string client;
  std::string internal_msgid;
};

struct SeedSubscription {
  std::string created_at;
  std::string updated_at;
  std::string endpoint;
  Value key_vapid;
  Value key_auth;
  Value key_p256dh;
};

struct SeedNetwork {
  Value name;
  std::string addr;
  Value nick;
  Value username;
  Value realname;
  Value certfp;
  Value pass;
  Value connect_commands;
  Value sasl_mechanism;  // a label of sasl_mechanism, or NULL
  Value sasl_plain_username;
  Value sasl_plain_password;
  std::optional<std::string> sasl_external_cert;  // raw bytes
  std::optional<std::string> sasl_external_key;   // raw bytes
  bool auto_away = true;
  bool enabled = true;
  std::vector<SeedChannel> channels;
  std::vector<SeedReadReceipt> read_receipts;
  std::vector<SeedDeliveryReceipt> delivery_receipts;
  std::vector<SeedSubscription> subscriptions;
};

struct SeedUser {
  std::string username;
  Value password;
  Value nick;
  Value realname;
  bool admin = false;
  bool enabled = true;
  int max_networks = -1;
  std::vector<SeedNetwork> networks;            // inserted in this order
  std::vector<SeedSubscription> subscriptions;  // network-less
};

// Ids the database gave one seeded user.
struct Seeded {
  int user_id = 0;
  std::vector<int> network_ids;  // in the order of SeedUser::networks
};

// A user with three networks (inserted so that id order is not name order),
// 3-5 channels each, receipts, subscriptions and two network-less
// subscriptions. Values mix NULL, '' and text; secrets hold "-SECRET-"
// (e.g. "pass-SECRET-1") so tests can check they never show up in output.
// `name` is the username and also tags endpoints and receipts, so several
// standard users can live in one database.
SeedUser standard_user(std::string name);

// Inserts the user and everything under it. Before inserting, each table's id
// sequence is moved on by a few values, so the ids differ from those a fresh
// target database would give.
Seeded seed(Cluster& cluster, std::string_view db, const SeedUser& user);

// Inserts several users with their rows interleaved: all users, then the
// networks round-robin, then channels, receipts and subscriptions round-robin,
// so no user's rows are contiguous in any table.
std::vector<Seeded> seed(Cluster& cluster, std::string_view db, std::span<const SeedUser> users);

// For a database made by create_database_with_extras(): one "MessageTarget"
// per network of the user, `count` messages spread over them, and one
// "DeviceCertificate" for the user.
void seed_messages(Cluster& cluster, std::string_view db, std::string_view username, int count);

}  // namespace brindle::test
