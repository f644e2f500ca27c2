// What a move compares, read through a relay that delays each way long
// against the reads' own work, so that it counts the waits in a row: the
// digest of a copy in two round trips, three when db ids are ranked, and
// equal to its parts read one after another; one fewer with what the id
// columns store known; the check of the source's deletion with its
// transaction id in one.
#include "migrate/digest.hpp"
#include "move/converge.hpp"
#include "move/history.hpp"
#include "move/message_ids.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/soju_full_schema.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

constexpr std::chrono::milliseconds one_way{20};

pg::Connection through(const test::Relay& relay, std::string_view db) {
  auto c = run(pg::Connection::connect(relay.conninfo(db)));
  if (!c) throw std::runtime_error("connect through the relay: " + c.error().describe());
  return std::move(*c);
}

// carol, with history under her first network whose messages the receipts
// and channels can name.
class ComparedDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::create_full_soju_database(cluster());
    const auto carol = test::seed(cluster(), db, test::standard_user("carol"));
    network = carol.network_ids[0];
    messages = test::seed_history(cluster(), db, network,
                                  {{.target = "#a",
                                    .messages = {{"a1", "2024-01-01 00:00:00+00", "n", "one"},
                                                 {"a2", "2024-01-02 00:00:00+00", "n", "two"}}}});
    test::seed_bulk_history(cluster(), db, network, {"#a", "#b"}, 3);  // interleaved
  }

  // The receipts and channels of carol's first network, all holding `ids`.
  void hold(const std::string& ids) {
    cluster().exec(db, R"(UPDATE "DeliveryReceipt" SET internal_msgid = $1 WHERE network = $2)",
                   {ids, std::to_string(network)});
    cluster().exec(db, R"(UPDATE "Channel" SET detached_internal_msgid = $1 WHERE network = $2)",
                   {ids, std::to_string(network)});
  }

  std::string db;
  int network = 0;
  std::vector<test::SeededTarget> messages;
};

// The target's digest with what its id columns store known (as the move
// reads them after its writes): one round trip fewer, the same digest as
// read afresh; a known value the column no longer stores shows in its
// table, where the value is an id (any other value is hashed as stored).
TEST_F(ComparedDigest, TwoRoundTripsThreeWithDbIdsRankedOneFewerWithTheIdsKnownAndEqualToItsPartsReadInTurn) {
  struct Case {
    const char* name;
    std::string ids;  // what the receipts and channels of the network hold
    std::uint64_t round_trips;
    std::uint64_t known_round_trips;  // with what the id columns store known
    bool stale_shows;                 // a known value the column does not store
  };
  const std::vector<Case> cases = {
      {"no db ids", "not an id, just text", 2, 1, false},
      {"db ids ranked", test::db_message_id(network, "#a", messages[0].message_ids[1]), 3, 2, true},
  };
  test::Relay relay(test::Upstream::of(cluster()), one_way);
  auto direct = test::connect(db);
  auto relayed = through(relay, db);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    hold(k.ids);
    auto plan = run(plan_history(direct, direct, false, false));
    ASSERT_TRUE(plan) << plan.error().error.describe();
    ASSERT_TRUE(rewrites_message_ids(*plan));
    Inventory inventory;
    inventory.username = "carol";

    relay.reset_round_trips();
    auto batched = run(source_copy(relayed, inventory, &*plan));
    const std::uint64_t in_a_row = relay.serial_round_trips();
    ASSERT_TRUE(batched) << batched.error().describe();
    // Each one waits for the one before it, so none can count less; the
    // relay's count is an upper bound, so one more is allowed.
    EXPECT_GE(in_a_row, k.round_trips);
    EXPECT_LE(in_a_row, k.round_trips + 1);

    const DigestScope scope{"carol", std::nullopt, true};
    auto in_turn = run(migrate::read_digest(
        direct, scope, {.hash = plan->row_hash, .counted = false, .message_ids_counted = true}));
    ASSERT_TRUE(in_turn) << in_turn.error().describe();
    auto carried = run(read_history_digest(direct, *plan, scope));
    ASSERT_TRUE(carried) << carried.error().describe();
    in_turn->tables.insert(in_turn->tables.end(), carried->begin(), carried->end());
    auto ids = run(digest_message_ids_as_rewritten(direct, *plan, scope, *in_turn));
    ASSERT_TRUE(ids) << ids.error().describe();
    EXPECT_EQ(*batched, *in_turn);
    EXPECT_NE(batched->rows("Message"), 0);

    auto afresh = run(target_copy(direct, inventory, &*plan));
    ASSERT_TRUE(afresh) << afresh.error().describe();
    // Nothing mapped: no rewrites, what is stored as it is.
    auto known = run(plan_message_id_rewrites(direct, direct, Carried{}, "carol"));
    ASSERT_TRUE(known) << known.error().error.describe();
    ASSERT_TRUE(known->rewrites.empty());
    ASSERT_FALSE(known->after.values.empty());
    relay.reset_round_trips();
    auto with_known = run(target_copy(relayed, inventory, &*plan, &known->after));
    const std::uint64_t known_in_a_row = relay.serial_round_trips();
    ASSERT_TRUE(with_known) << with_known.error().describe();
    EXPECT_GE(known_in_a_row, k.known_round_trips);
    EXPECT_LE(known_in_a_row, k.known_round_trips + 1);
    EXPECT_EQ(*with_known, *afresh);

    StoredIds stale = known->after;
    stale.values.front().value += "x";
    auto differs = run(target_copy(direct, inventory, &*plan, &stale));
    ASSERT_TRUE(differs) << differs.error().describe();
    const auto tables = migrate::differing_tables(*afresh, *differs);
    EXPECT_EQ(tables.size(), k.stale_shows ? 1u : 0u);
    for (const std::string_view t : tables) EXPECT_EQ(differs->rows(t), afresh->rows(t));
  }
}

// A user the inventory counted no messages of: every db id ranks 0, so no
// rank is read (one round trip fewer) and the digest is the ranked one.
TEST_F(ComparedDigest, NoMessagesCountedNoRanksRead) {
  const auto dave = test::seed(cluster(), db, test::standard_user("dave"));
  const std::string id = test::db_message_id(dave.network_ids[0], "#a", 12345);
  cluster().exec(db, R"(UPDATE "DeliveryReceipt" SET internal_msgid = $1 WHERE network = $2)",
                 {id, std::to_string(dave.network_ids[0])});
  test::Relay relay(test::Upstream::of(cluster()), one_way);
  auto direct = test::connect(db);
  auto relayed = through(relay, db);
  auto plan = run(plan_history(direct, direct, false, false));
  ASSERT_TRUE(plan) << plan.error().error.describe();
  Inventory uncounted;
  uncounted.username = "dave";
  Inventory counted = uncounted;
  counted.moves.tables.push_back({migrate::carried::message.name, 0, ""});

  std::vector<std::uint64_t> in_a_row;
  std::vector<Digest> digests;
  for (const Inventory* inventory : {&uncounted, &counted}) {
    relay.reset_round_trips();
    auto d = run(target_copy(relayed, *inventory, &*plan));
    in_a_row.push_back(relay.serial_round_trips());
    ASSERT_TRUE(d) << d.error().describe();
    digests.push_back(std::move(*d));
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_GE(in_a_row[0], 3u);
  EXPECT_GE(in_a_row[1], 2u);
  EXPECT_LE(in_a_row[1], 3u);
  EXPECT_LT(in_a_row[1], in_a_row[0]);
}

// Inside the source's transaction after the deletion: whether the user is
// there and the transaction's id, in one round trip; the id is given only
// when the user is gone, and is the transaction's own.
TEST_F(ComparedDigest, TheDeletionCheckBringsTheTransactionIdAlong) {
  test::Relay relay(test::Upstream::of(cluster()), one_way);
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "still there");
    auto conn = through(relay, db);
    ASSERT_TRUE(run(conn.execute("BEGIN ISOLATION LEVEL REPEATABLE READ")));
    if (deleted) {
      ASSERT_TRUE(run(conn.execute(R"(DELETE FROM "User" WHERE username = 'carol')")));
    }
    std::optional<Committer> committer;
    relay.reset_round_trips();
    auto present = run(user_present(conn, "carol", conn, committer));
    // One batch, answered only at its end: nothing in it can wait on another part.
    EXPECT_LE(relay.serial_round_trips(), 1u);
    ASSERT_TRUE(present) << present.error().describe();
    EXPECT_EQ(*present, !deleted);
    EXPECT_EQ(committer.has_value(), deleted);
    if (committer) {
      auto xid = run(conn.query_one("SELECT pg_current_xact_id()::text AS xid"));
      ASSERT_TRUE(xid) << xid.error().describe();
      EXPECT_EQ(committer->xid, (*xid)[0].get<std::string>("xid").value());
      EXPECT_EQ(committer->backend, conn.backend_pid());
    }
    ASSERT_TRUE(run(conn.execute("ROLLBACK")));
  }
}

}  // namespace
}  // namespace brindle::move
