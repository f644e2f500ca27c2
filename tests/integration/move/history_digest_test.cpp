// The digests of the carried tables, in both ways of hashing rows: a copy
// with other ids compares equal, and every change of content, of which
// target or user a row belongs to, or of the order of a target's messages,
// shows in the tables it touched and no other.
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/soju_full_schema.hpp"
#include "move/history.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

class HistoryDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_db = test::create_full_soju_database(cluster());
    const auto carol = test::seed(cluster(), source_db, test::standard_user("carol"));
    const int net = carol.network_ids[0];
    test::seed_history(cluster(), source_db, net,
                       {{.target = "#a",
                         .messages = {{"a1", "2024-01-01 00:00:00.000001+00", "n", "one"},
                                      {"a2", "2024-01-01 00:00:00.000001+00", "n", ""},
                                      {"a3", "infinity", "n", std::nullopt}}},
                        {.target = "#b", .messages = {{"b1", "-infinity", "n", "ünï"}}}});
    test::seed_bulk_history(cluster(), source_db, net, {"#a", "#b"}, 3);  // interleaved
    test::seed_device_certificates(
        cluster(), source_db, carol.user_id,
        {{"laptop", std::string("\x00\x01\xff", 3), "2024-03-03 03:03:03.333333+00", "192.0.2.1"}});
    cluster().exec(source_db, R"(UPDATE "User" SET created_at = '2020-02-29 12:34:56.789012+00' )"
                              R"(WHERE username = 'carol')");
    // Someone else's history, so a change of owner shows.
    const auto dave = test::seed(cluster(), source_db, test::standard_user("dave"));
    test::seed_history(cluster(), source_db, dave.network_ids[0],
                       {{.target = "#a", .messages = {{"d1", "2024-01-01 00:00:00+00", "n", "x"}}}});
  }

  // Per table: its sum, read with `form` on `db`.
  std::map<std::string, std::string> digest(const std::string& db, RowHash form) {
    auto conn = test::connect(db);
    auto plan = run(plan_history(conn, conn, false, false));
    EXPECT_TRUE(plan) << (plan ? "" : plan.error().error.describe());
    if (!plan) return {};
    EXPECT_EQ(plan->row_hash, RowHash::typed) << "one server computes its own hash alike";
    plan->row_hash = form;
    auto d = run(read_history_digest(conn, *plan, {"carol", std::nullopt, true}));
    EXPECT_TRUE(d) << (d ? "" : d.error().describe());
    std::map<std::string, std::string> out;
    if (d)
      for (const auto& t : *d) out[std::string(t.table)] = std::to_string(t.rows) + " " + t.sum;
    return out;
  }

  std::string source_db;
};

TEST_F(HistoryDigest, CopiesWithOtherIdsCompareEqualAndEveryChangeShowsInItsTable) {
  // Exchanges the ids of the messages whose raw lines are `a` and `b`.
  const auto swap = [](const std::string& a, const std::string& b) {
    return R"(UPDATE "Message" SET id = -id WHERE raw IN (')" + a + "', '" + b +
           R"('); UPDATE "Message" SET id = CASE raw WHEN ')" + a +
           R"(' THEN (SELECT -id FROM "Message" WHERE raw = ')" + b +
           R"(') ELSE (SELECT -id FROM "Message" WHERE raw = ')" + a + R"(') END WHERE raw IN (')" + a +
           "', '" + b + "')";
  };
  // New ids for every row of `table`, in the same order.
  const auto renumber = [](const std::string& table) {
    return "UPDATE \"" + table + "\" SET id = -id; UPDATE \"" + table + "\" SET id = 1000000 - id";
  };
  struct Case {
    const char* name;
    std::string change;
    std::set<std::string> differs;  // the tables whose digests change
  };
  const std::vector<Case> cases = {
      {"other ids, the same order", renumber("Message")},
      {"other message target ids",
       renumber("MessageTarget") + R"(; UPDATE "Message" SET target = 1000000 + target)"},
      // #b's messages now come before #a's wherever messages are ordered by target.
      {"the two targets trade ids",
       R"(CREATE TEMP TABLE s AS SELECT id, target FROM "MessageTarget" WHERE target IN ('#a', '#b') )"
       R"(AND network = (SELECT network FROM "MessageTarget" WHERE target = '#b'); )"
       R"(UPDATE "MessageTarget" SET id = -id WHERE id IN (SELECT id FROM s); )"
       R"(UPDATE "MessageTarget" m SET id = (SELECT o.id FROM s o WHERE o.id <> x.id) FROM s x )"
       R"(WHERE m.id = -x.id; )"
       R"(UPDATE "Message" m SET target = (SELECT o.id FROM s o WHERE o.id <> m.target) )"
       R"(WHERE m.target IN (SELECT id FROM s))"},
      {"other certificate ids", renumber("DeviceCertificate")},
      // a3 is the last of #a's first three, b1 the next message: each keeps its place in its target.
      {"messages of different targets trade ids", swap("a3", "b1")},
      {"two messages of one target trade places", swap("a1", "a2"), {"Message"}},
      {"NULL text becomes empty", R"(UPDATE "Message" SET text = '' WHERE raw = 'a3')", {"Message"}},
      {"empty text becomes NULL", R"(UPDATE "Message" SET text = NULL WHERE raw = 'a2')", {"Message"}},
      {"an instant one microsecond later",
       R"(UPDATE "Message" SET time = time + interval '1 microsecond' WHERE raw = 'a1')",
       {"Message"}},
      {"infinity becomes -infinity",
       R"(UPDATE "Message" SET time = '-infinity' WHERE raw = 'a3')",
       {"Message"}},
      {"one character of a raw line", R"(UPDATE "Message" SET raw = 'A1' WHERE raw = 'a1')", {"Message"}},
      {"a message moves to the other target",
       R"(UPDATE "Message" SET target = (SELECT target FROM "Message" WHERE raw = 'b1') WHERE raw = 'a3')",
       {"Message"}},
      {"a message goes to another user",
       R"(UPDATE "Message" SET target = (SELECT target FROM "Message" WHERE raw = 'd1') WHERE raw = 'a3')",
       {"Message"}},
      {"a target is renamed",
       R"(UPDATE "MessageTarget" SET target = '#A' WHERE target = '#b')",
       {"MessageTarget", "Message"}},
      // The targets' own rows stay alike: only the messages show which name they are under.
      {"two targets trade names",
       R"(UPDATE "MessageTarget" SET target = '#t' WHERE target = '#a' AND network = )"
       R"((SELECT network FROM "MessageTarget" WHERE target = '#b'); )"
       R"(UPDATE "MessageTarget" SET target = '#a' WHERE target = '#b'; )"
       R"(UPDATE "MessageTarget" SET target = '#b' WHERE target = '#t')",
       {"Message"}},
      {"a target moves to another of the user's networks",
       R"(UPDATE "MessageTarget" SET network = (SELECT max(n.id) FROM "Network" n JOIN "User" u )"
       R"(ON n."user" = u.id WHERE u.username = 'carol') WHERE target = '#b')",
       {"MessageTarget", "Message"}},
      {"a target is muted",
       R"(UPDATE "MessageTarget" SET muted = true WHERE target = '#b')",
       {"MessageTarget"}},
      {"one byte of a fingerprint",
       R"(UPDATE "DeviceCertificate" SET fingerprint = '\x0001fe')",
       {"DeviceCertificate"}},
      {"the user's creation one microsecond later",
       R"(UPDATE "User" SET created_at = created_at + interval '1 microsecond' WHERE username = 'carol')",
       {"User.created_at"}},
  };
  for (const RowHash form : {RowHash::text, RowHash::typed}) {
    SCOPED_TRACE(form == RowHash::text ? "md5 of the text form" : "typed record hash");
    const auto original = digest(source_db, form);
    ASSERT_EQ(original.at("Message").substr(0, original.at("Message").find(' ')), "10");
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      const std::string copy = cluster().copy_database(source_db);
      // Without the foreign keys' triggers, so ids can change.
      cluster().exec(copy, "SET session_replication_role = replica; " + k.change);
      const auto changed = digest(copy, form);
      ASSERT_EQ(changed.size(), original.size());
      for (const auto& [table, sum] : original) {
        if (k.differs.contains(table))
          EXPECT_NE(changed.at(table), sum) << table;
        else
          EXPECT_EQ(changed.at(table), sum) << table;
      }
      cluster().drop_database(copy);
    }
  }
}

// The messages' digest may be computed by the server's parallel workers:
// inside a transaction that has written (as the target's after the copy) it
// is the one read serially, and the session's own planner cost is back after
// it, inside the transaction and outside one.
TEST_F(HistoryDigest, ReadByParallelWorkersItIsTheSerialOneAndTheSessionsCostIsPutBack) {
  auto conn = test::connect(source_db);
  auto plan = run(plan_history(conn, conn, false, false));
  ASSERT_TRUE(plan) << plan.error().error.describe();
  const DigestScope scope{"carol", std::nullopt, true};
  const auto cost = [&] {
    auto r = run(conn.query_one("SELECT current_setting('parallel_tuple_cost') AS v"));
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    return r ? (*r)[0].get<std::string>("v").value_or("?") : std::string("?");
  };
  ASSERT_TRUE(run(conn.execute("SET max_parallel_workers_per_gather = 0")));
  auto serial = run(read_history_digest(conn, *plan, scope));
  ASSERT_TRUE(serial) << serial.error().describe();

  // Workers for any table however small, but for the cost of passing rows.
  for (const char* set : {"SET max_parallel_workers_per_gather = 2", "SET parallel_setup_cost = 0",
                          "SET min_parallel_table_scan_size = 0", "SET parallel_tuple_cost = 0.25"})
    ASSERT_TRUE(run(conn.execute(set))) << set;
  auto outside = run(read_history_digest(conn, *plan, scope));
  ASSERT_TRUE(outside) << outside.error().describe();
  EXPECT_EQ(*outside, *serial);
  EXPECT_EQ(cost(), "0.25");

  ASSERT_TRUE(run(conn.execute("BEGIN")));
  ASSERT_TRUE(run(conn.execute(R"(UPDATE "Message" SET raw = raw WHERE raw = 'a1')")));
  auto inside = run(read_history_digest(conn, *plan, scope));
  ASSERT_TRUE(inside) << inside.error().describe();
  EXPECT_EQ(*inside, *serial);
  EXPECT_EQ(cost(), "0.25");
  ASSERT_TRUE(run(conn.execute("ROLLBACK")));
  EXPECT_EQ(cost(), "0.25");
}

}  // namespace
}  // namespace brindle::move
