// The reads a move makes before its copy, counted through a relay that
// delays each way long against the move's own work: from the start of the
// reading phase to the start of the copy, the target's lock probe, then one
// batch per side of the catalogue's reads (the schema, the history's
// columns and record hash, the foreign keys of the rows left behind, the
// target's id sequences and column sizes), the inventory with its counts of
// the rows left behind, and the carried tables' counts beside the stored
// message ids (the target asked whether it holds the user meanwhile).
#include "support/cluster.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"

#include <brindle/move.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

struct Case {
  const char* name;
  int messages;           // under each of two targets of the first network
  bool keep_network;      // a reverse move keeping the first network
  bool target_no_config;  // the target has no "Config": its version read fails, alone
};

TEST(ReadsBeforeCopy, FourRoundTripsInARow) {
  const std::vector<Case> cases = {
      {"nothing carried beside the library's tables", 0, false, false},
      {"messages", 50, false, false},
      {"one network kept", 50, true, false},
      {"a target without \"Config\"", 0, false, true},
  };
  test::Cluster& c = test::cluster();
  test::Relay relay(test::Upstream::of(c), std::chrono::milliseconds(20));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string src = test::create_full_soju_database(c);
    const std::string dst = test::create_full_soju_database(c);
    const test::SeedUser user = test::standard_user("alice");
    const test::Seeded s = test::seed(c, src, user);
    if (k.messages > 0) test::seed_bulk_history(c, src, s.network_ids[0], {"#alice", "bob"}, k.messages);
    if (k.target_no_config) c.exec(dst, R"(DROP TABLE "Config")");
    MoveOptions options;
    if (k.keep_network) options.keep_network = user.networks[0].name;

    // The chain's depth as the reading starts and as the copy starts.
    std::optional<std::uint64_t> reading, copying;
    ProgressHandler progress = [&](const ProgressEvent& e) {
      if (e.kind != ProgressEvent::Kind::phase) return;
      if (e.phase == ProgressEvent::Phase::reading) reading = relay.serial_round_trips();
      if (e.phase == ProgressEvent::Phase::copying) copying = relay.serial_round_trips();
    };
    relay.reset_round_trips();
    const MoveOutcome r = test::run(
        move_user(Database{relay.conninfo(src)}, Database{relay.conninfo(dst)}, "alice", options, progress));
    ASSERT_EQ(r.state, MoveState::moved)
        << (r.failure && r.failure->error ? r.failure->error->describe() : "");
    EXPECT_TRUE(r.verified);
    ASSERT_TRUE(reading && copying);
    // The lock probe and three batches; one more for the relay's upper bound.
    EXPECT_LE(*copying - *reading, 5u) << *copying - *reading << " round trips in a row before the copy";
    EXPECT_EQ(test::count(c, dst, R"(SELECT count(*) FROM "Message")"), 2 * k.messages);
  }
}

}  // namespace
}  // namespace brindle::move
