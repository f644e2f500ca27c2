// soju's complete current schema, and history to fill it with.
#pragma once

#include "support/cluster.hpp"
#include "support/soju_schema.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

// A fresh database of the test cluster holding soju_full_schema_sql(); the
// sequences are moved on by a different amount per table, so ids in two such
// databases differ.
std::string create_full_soju_database(Cluster& cluster);

struct SeedMessage {
  std::string raw;
  std::string time;  // PostgreSQL text, e.g. "2024-01-02 03:04:05.123456+00"
  std::string sender;
  Value text;
};

struct SeedMessageTarget {
  std::string target;
  bool pinned = false;
  bool muted = false;
  bool blocked = false;
  std::vector<SeedMessage> messages;  // inserted in this order
};

struct SeedDeviceCertificate {
  std::string label;
  std::string fingerprint;  // raw bytes
  std::string last_used;
  std::string last_ip;
};

// Ids one seeded message target got, in the order of its messages.
struct SeededTarget {
  int id = 0;
  std::vector<int> message_ids;
};

// Inserts message targets with their messages under network `network_id`.
std::vector<SeededTarget> seed_history(Cluster& cluster, std::string_view db, int network_id,
                                       const std::vector<SeedMessageTarget>& targets);

// `count` generated messages under each of the network's targets named in
// `targets` (created when missing), interleaved between the targets, so no
// target's ids are contiguous.
void seed_bulk_history(Cluster& cluster, std::string_view db, int network_id,
                       const std::vector<std::string>& targets, int count);

void seed_device_certificates(Cluster& cluster, std::string_view db, int user_id,
                              const std::vector<SeedDeviceCertificate>& certificates);

// The soju id of a db-type message: header {0, network, target, 3}, body {message}.
std::string db_message_id(int network_id, std::string_view target, int message_id);

}  // namespace brindle::test
