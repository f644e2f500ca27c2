// A whole move's sessions, seen by a relay in front of the server: the two
// of the move, and the second source session only when there are history
// rows to carry on it, connected beside the checks before the copy. Either
// way the move is verified and whole.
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
#include <string>
#include <vector>

namespace brindle::move {
namespace {

struct Case {
  const char* name;
  int messages;               // under each of two targets of the first network
  bool device_certificate;    // a carried table that is not history
  std::uint64_t connections;  // the relay saw
};

TEST(MoveSessions, ASecondSourceSessionOnlyForRowsToCarry) {
  const std::vector<Case> cases = {
      {"nothing carried beside the library's tables", 0, false, 2},
      {"a device certificate, no history", 0, true, 3},
      {"messages", 50, false, 3},
  };
  test::Cluster& c = test::cluster();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string src = test::create_full_soju_database(c);
    const std::string dst = test::create_full_soju_database(c);
    const test::Seeded s = test::seed(c, src, test::standard_user("alice"));
    if (k.messages > 0) test::seed_bulk_history(c, src, s.network_ids[0], {"#alice", "bob"}, k.messages);
    if (k.device_certificate)
      test::seed_device_certificates(c, src, s.user_id,
                                     {{"phone", "\x01\x02", "2026-01-02 03:04:05+00", "192.0.2.1"}});
    const std::string before = test::snapshot_user(c, src, "alice");

    test::Relay relay(test::Upstream::of(c));
    const MoveOutcome r =
        test::run(move_user(Database{relay.conninfo(src)}, Database{relay.conninfo(dst)}, "alice", {}));
    EXPECT_EQ(r.state, MoveState::moved);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(relay.connections(), k.connections);
    EXPECT_EQ(test::count(c, src, R"(SELECT count(*) FROM "User" WHERE username = 'alice')"), 0);
    EXPECT_EQ(test::count(c, dst, R"(SELECT count(*) FROM "Message")"), 2 * k.messages);
    EXPECT_EQ(test::count(c, dst, R"(SELECT count(*) FROM "DeviceCertificate")"),
              k.device_certificate ? 1 : 0);
    EXPECT_EQ(test::snapshot_user(c, dst, "alice"), before);
  }
}

// Through a relay that delays each way long against the move's own work, so
// that it counts the waits in a row: carrying history on the second session
// adds the history's own round trips, and for the session itself its
// connecting and its snapshot's import (the export went with the source's
// BEGIN), begun as soon as the counts show rows to carry; the reads before
// the copy go in so few round trips that little of it is hidden beside them.
TEST(MoveSessions, TheSecondSessionConnectsBesideOtherWork) {
  test::Cluster& c = test::cluster();
  test::Relay relay(test::Upstream::of(c), std::chrono::milliseconds(20));
  std::vector<std::uint64_t> in_a_row;
  for (const int messages : {0, 50}) {
    SCOPED_TRACE(messages);
    const std::string src = test::create_full_soju_database(c);
    const std::string dst = test::create_full_soju_database(c);
    const test::Seeded s = test::seed(c, src, test::standard_user("alice"));
    if (messages > 0) test::seed_bulk_history(c, src, s.network_ids[0], {"#alice", "bob"}, messages);
    const std::string before = test::snapshot_user(c, src, "alice");
    relay.reset_round_trips();
    const MoveOutcome r =
        test::run(move_user(Database{relay.conninfo(src)}, Database{relay.conninfo(dst)}, "alice", {}));
    in_a_row.push_back(relay.serial_round_trips());
    ASSERT_EQ(r.state, MoveState::moved);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(test::snapshot_user(c, dst, "alice"), before);
    EXPECT_EQ(test::count(c, dst, R"(SELECT count(*) FROM "Message")"), 2 * messages);
  }
  // The history's own round trips and the second session's connecting and
  // import (beside the library's writes, as far as they last: with the
  // networks' inserts sent together they take one round trip; the source's
  // digest goes beside them in both moves): fifteen, and one for the relay's
  // counts (each an upper bound, the first move's as well: the difference
  // can come out one more).
  EXPECT_LE(in_a_row[1] - in_a_row[0], 16u)
      << in_a_row[0] << " and " << in_a_row[1] << " round trips in a row";
}

}  // namespace
}  // namespace brindle::move
