// What `brindle plan` foresees that a move would meet in the target, each
// checked against the move itself: the same exit, nothing written.
#include "soju_pair_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::test {
namespace {

class PlanForesight : public SojuPairTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    const Seeded s = seed(c, src, carol());
    seed_history(c, src, s.network_ids[0],
                 {{.target = "#soju",
                   .messages = {{"m1", "2024-01-01 00:00:00+00", "s", "one"},
                                {"m2", "2024-01-01 00:00:01+00", "s", "two"},
                                {"m3", "2024-01-01 00:00:02+00", "s", "three"}}}});
  }
};

// A sequence set back behind its table's ids (a restore, rows inserted with
// ids): the plan names it instead of predicting success, and the move fails
// as predicted. One whose ids a move would not reach is no finding.
TEST_F(PlanForesight, ASequenceBehindTheTargetsIdsIsForeseen) {
  const auto other = seed(c, dst, SeedUser{.username = "dave", .networks = {{.addr = "irc://x"}}});
  seed_history(c, dst, other.network_ids[0],
               {{.target = "#a", .messages = {{"x", "2024-01-01 00:00:00+00", "s", "x"}}}});
  // The next message id is 2 ids before the last one dave's target holds.
  c.exec(dst, R"(INSERT INTO "Message" (id, target, raw, time, sender)
                 SELECT max(m.id) + 2, max(m.target), 'y', now(), 's' FROM "Message" m;
                 SELECT setval(pg_get_serial_sequence('"Message"', 'id'), (SELECT max(id) - 1 FROM "Message"));
                 SELECT setval(pg_get_serial_sequence('"Channel"', 'id'), 1000))");
  const std::string before = both();
  const auto plan = brindle({"plan", "carol"});
  EXPECT_EQ(plan.exit_code, 1) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("the target's sequence \"Message_id_seq\" is behind the ids of \"Message\": 1 of "
                          "the 3 ids from "),
            std::string::npos)
      << plan.out;
  EXPECT_EQ(plan.out.find("\"Channel\":"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("a move would fail (exit 1)"), std::string::npos) << plan.out;

  const auto moved = brindle({"migrate", "carol"});
  EXPECT_EQ(moved.exit_code, 1) << moved.out << moved.err;
  EXPECT_NE(moved.err.find("23505"), std::string::npos) << moved.err;
  EXPECT_EQ(both(), before);
}

}  // namespace
}  // namespace brindle::test
