// The reads a move makes before its copy, counted through a relay that
// delays each way long against the move's own work: from the start of the
// reading phase to the start of the copy, the target's lock probe, then one
// batch per side of the catalogue's reads (the schema, the history's
// columns and record hash, the foreign keys of the rows left behind, the
// target's id sequences and column sizes), then the inventory with its
// counts of the rows left behind, the carried tables' counts and the stored
// message ids in one batch (the target asked whether it holds the user
// meanwhile). A kept network is known only from the inventory: the carried
// tables' counts in it take a batch of their own.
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
  int messages;            // under each of two targets of the first network
  bool keep_network;       // a reverse move keeping the first network
  bool target_no_config;   // the target has no "Config": its version read fails, alone
  std::uint64_t in_a_row;  // round trips from the reading to the copy
};

TEST(ReadsBeforeCopy, ThreeRoundTripsInARowFourWithANetworkKept) {
  const std::vector<Case> cases = {
      {"nothing carried beside the library's tables", 0, false, false, 3},
      {"messages", 50, false, false, 3},
      {"one network kept", 50, true, false, 4},
      {"a target without \"Config\"", 0, false, true, 3},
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
    // One more for the relay's upper bound.
    EXPECT_LE(*copying - *reading, k.in_a_row + 1)
        << *copying - *reading << " round trips in a row before the copy";
    EXPECT_EQ(test::count(c, dst, R"(SELECT count(*) FROM "Message")"), 2 * k.messages);
  }
}

}  // namespace
}  // namespace brindle::move
