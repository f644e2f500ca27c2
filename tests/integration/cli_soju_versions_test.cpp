// Moves between databases at different soju schema versions, and between
// schemas whose column types differ: decided per column, plan and move alike.
#include "soju_pair_fixture.hpp"
#include "support/soju_versions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::test {
namespace {

class SojuVersions : public SojuPairTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    const Seeded s = seed(c, src, carol({{.name = "#soju"}}));
    seed_history(c, src, s.network_ids[0],
                 {{.target = "#soju",
                   .pinned = true,
                   .messages = {{"m1", "2024-01-01 00:00:00+00", "s", "one"},
                                {"m2", "2024-01-01 00:00:01+00", "s", "two"}}},
                  {.target = "bob", .messages = {{"b1", "2024-01-01 00:00:02+00", "b", "hi"}}}});
    seed_device_certificates(c, src, s.user_id, {{"phone", "fp-1", "2024-03-03 03:03:03+00", "192.0.2.1"}});
  }

  // `brindle plan` then `brindle migrate` of carol, which must fail alike.
  void expect_plan_and_move_fail_with(std::string_view message, std::string_view not_raw) {
    for (const char* command : {"plan", "migrate"}) {
      SCOPED_TRACE(command);
      const auto r = brindle({command, "carol"});
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(not_raw), std::string::npos) << r.err;
    }
  }
  std::string targets_in_target() {
    std::string out;
    for (const auto& row : c.rows(dst, R"(SELECT t.target, t.pinned::text, t.muted::text, t.blocked::text,
                                             count(m.id)::text FROM "MessageTarget" t
                                             LEFT JOIN "Message" m ON m.target = t.id GROUP BY 1, 2, 3, 4
                                             ORDER BY 1)"))
      for (const auto& v : row) out += (v ? *v : "NULL") + " ";
    return out;
  }
};

// An older source: the columns its schema lacks are filled by the target's
// defaults, said in the plan and the result; the rest is carried and verified.
TEST_F(SojuVersions, AnOlderSourcesMissingColumnsAreFilledByTheTargetsDefaults) {
  take_soju_schema_back_to(c, src, 15);  // before "pinned", "muted", "blocked", "DeviceCertificate"
  const auto plan = brindle({"plan", "carol"});
  EXPECT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  EXPECT_NE(plan.out.find("soju schema: source version 15, target version 20"), std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("the source lacks, the target's default fills: \"MessageTarget\".pinned, "
                          "\"MessageTarget\".muted, \"MessageTarget\".blocked"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("a move would succeed"), std::string::npos) << plan.out;

  const auto moved = brindle({"migrate", "carol"});
  ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_NE(moved.out.find("verified"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("the target's default fills: \"MessageTarget\".pinned"), std::string::npos)
      << moved.out;
  EXPECT_EQ(targets_in_target(), "#soju false false false 2 bob false false false 1 ");
}

// A column the target lacks keeps its table from being carried, said by the
// column's name; one the target requires without a default and the source
// lacks does too. A target migrated up from an old soju has last_ip with
// DEFAULT '' (its other columns in another order): then it is filled.
TEST_F(SojuVersions, ATableIsCarriedOnlyWhereEveryColumnFitsAndSaysWhichDoesNot) {
  struct Case {
    const char* name;
    int source, target;
    bool migrated_up_target;
    const char* says;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"target lacks last_ip", 20, 19, false, "\"DeviceCertificate\" (the target lacks last_ip)", 5},
      {"source lacks last_ip, target requires it", 19, 20, false,
       "\"DeviceCertificate\" (the target requires last_ip, which the source lacks)", 5},
      {"source lacks last_ip, a migrated-up target fills it", 19, 20, true,
       "the target's default fills: \"DeviceCertificate\".last_ip", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    src = create_full_soju_database(c);
    dst = create_full_soju_database(c);
    SetUp();
    if (k.migrated_up_target) reorder_as_migrated_up(c, dst);
    take_soju_schema_back_to(c, src, k.source);
    take_soju_schema_back_to(c, dst, k.target);
    const auto plan = brindle({"plan", "carol"});
    EXPECT_EQ(plan.exit_code, k.exit_code) << plan.out << plan.err;
    EXPECT_NE(plan.out.find(k.says), std::string::npos) << plan.out;
    EXPECT_EQ(plan.out.find("(not in the target)"), std::string::npos) << plan.out;
    const std::string before = both();
    const auto moved = brindle({"migrate", "carol"});
    EXPECT_EQ(moved.exit_code, k.exit_code) << moved.out << moved.err;
    if (k.exit_code != 0) {
      EXPECT_EQ(both(), before);
      continue;
    }
    EXPECT_NE(moved.out.find(k.says), std::string::npos) << moved.out;
    EXPECT_EQ(c.rows(dst, R"(SELECT label, last_ip FROM "DeviceCertificate")"), (Rows{{"phone", ""}}));
  }
}

// Before soju's migration 14 the source has no "User".max_networks, which
// the move reads: plan and move name it instead of failing on the statement.
TEST_F(SojuVersions, ASourceBeforeMaxNetworksIsNamedNotARawError) {
  take_soju_schema_back_to(c, src, 14);
  const std::string before = both();
  expect_plan_and_move_fail_with("source: its soju schema lacks \"User\".max_networks (schema version 14)",
                                 "42703");
  EXPECT_EQ(both(), before);
}

// A written column typed otherwise in the target refuses plan and move,
// naming table, column and both types; nothing is written.
TEST_F(SojuVersions, ColumnTypesThatDifferRefusePlanAndMoveAlike) {
  c.exec(dst, R"(ALTER TABLE "Message" ALTER COLUMN time TYPE timestamp without time zone;
                 ALTER TABLE "MessageTarget" ALTER COLUMN pinned DROP DEFAULT,
                   ALTER COLUMN pinned TYPE int2 USING pinned::int::int2;
                 ALTER TABLE "DeviceCertificate" ALTER COLUMN fingerprint TYPE text
                   USING encode(fingerprint, 'hex'))");
  const std::vector<std::string> named = {
      "\"DeviceCertificate\".fingerprint is bytea in the source, text in the target",
      "\"MessageTarget\".pinned is boolean in the source, smallint in the target",
      "\"Message\".time is timestamp with time zone in the source, timestamp without time zone in the "
      "target"};
  const std::string before = both();
  const auto plan = brindle({"plan", "carol"});
  EXPECT_EQ(plan.exit_code, 1) << plan.out << plan.err;
  for (const auto& n : named) EXPECT_NE(plan.err.find(n), std::string::npos) << plan.err;
  const auto moved = brindle({"migrate", "carol"});
  EXPECT_EQ(moved.exit_code, 1) << moved.out << moved.err;
  for (const auto& n : named) EXPECT_NE(moved.err.find(n), std::string::npos) << moved.err;
  EXPECT_EQ(both(), before);

  // Without the history its columns are not written, so not compared.
  const auto without = brindle({"plan", "carol", "--skip-history"});
  EXPECT_NE(without.err.find(named[0]), std::string::npos) << without.err;
  EXPECT_EQ(without.err.find(named[1]), std::string::npos) << without.err;
}

// A target without soju's schema is told as such, not as a missing relation.
TEST_F(SojuVersions, AnEmptyTargetIsToldToGetSojusSchema) {
  dst = c.create_empty_database();
  expect_plan_and_move_fail_with("the target has no soju schema: start soju once on it, or create it",
                                 "42P01");
}

// A target whose search_path does not find soju's tables by their bare names
// (as the library's statements name them): the same finding, and exit,
// from plan and move.
TEST_F(SojuVersions, ASearchPathHidingSojusTablesIsNamedByPlanAndMoveAlike) {
  c.exec(dst, "CREATE SCHEMA elsewhere; ALTER DATABASE " + dst + " SET search_path = elsewhere");
  const std::string before = both();
  expect_plan_and_move_fail_with(
      "target: its search_path (elsewhere) does not find soju's tables of schema public by their names "
      "(\"Channel\", \"DeliveryReceipt\", \"Network\", \"ReadReceipt\", \"User\", "
      "\"WebPushSubscription\"); set it to start with public",
      "would be left behind");
  EXPECT_EQ(both(), before);
}

}  // namespace
}  // namespace brindle::test
