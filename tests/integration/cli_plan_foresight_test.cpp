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

// soju message ids the rewrite could not keep, each foreseen from the
// target's catalogue and sequences: the plan names the id (table, column,
// row) and predicts the move's refusal, and the move refuses before it
// writes, with the same words.
TEST_F(PlanForesight, MessageIdsTheRewriteCouldNotKeepAreForeseen) {
  struct Case {
    const char* name;
    std::string source_sql;  // $1: carol's network, $2: an id
    std::string id;          // as the source stores it
    std::string target_sql;
    std::string finding;  // how the finding starts
    std::string ending;   // and ends
  };
  const int network = std::stoi(*c.rows(src, R"(SELECT id FROM "Network")").at(0).at(0));
  const std::string long_name = "#" + std::string(183, 'c');  // 184 bytes
  const std::vector<Case> cases = {
      {"longer than its column once its network's id grows",
       R"(INSERT INTO "Channel" (network, name, detached, detached_internal_msgid) VALUES ($1, ')" +
           long_name + "', true, $2)",
       db_message_id(network, long_name, 2),
       R"(SELECT setval(pg_get_serial_sequence('"Network"', 'id'), 1000000))",
       "\"Channel\".detached_internal_msgid of the source's row 1: rewritten, it would take up to 25",
       " characters, and the target's column takes 255"},
      {"naming another network under the id the moved one gets",
       R"(INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid) VALUES ($1, '#soju', 'p', $2))",
       db_message_id(500, "#soju", 2), R"(SELECT setval(pg_get_serial_sequence('"Network"', 'id'), 499))",
       "\"DeliveryReceipt\".internal_msgid of the source's row 1 names network 500, which is not the user's, "
       "and a moved network gets that id in the target: the id would name it",
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.exec(src, R"(DELETE FROM "Channel"; DELETE FROM "DeliveryReceipt";
                   SELECT setval(pg_get_serial_sequence('"Channel"', 'id'), 1, false);
                   SELECT setval(pg_get_serial_sequence('"DeliveryReceipt"', 'id'), 1, false))");
    c.exec(src, k.source_sql, {std::to_string(network), k.id});
    c.exec(dst, k.target_sql);
    const std::string before = both();

    const auto plan = brindle({"plan", "carol"});
    EXPECT_EQ(plan.exit_code, 5) << plan.out << plan.err;
    EXPECT_NE(plan.out.find("a move would fail (exit 5): target: soju message ids the move could not keep as "
                            "they mean, so it writes nothing: " +
                            k.finding),
              std::string::npos)
        << plan.out;
    EXPECT_NE(plan.out.find(k.ending), std::string::npos) << plan.out;

    for (const char* mode : {"--no-transaction", "--no-pipeline"}) {
      const auto moved = brindle({"migrate", mode, "carol"});
      EXPECT_EQ(moved.exit_code, 5) << mode << moved.out << moved.err;
      EXPECT_NE(moved.err.find(k.finding), std::string::npos) << mode << moved.err;
      EXPECT_EQ(both(), before) << mode;
    }
  }
}

}  // namespace
}  // namespace brindle::test
