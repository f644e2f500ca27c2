// The progress line's counts of one move, on a real server: a row counts once
// the target has answered its insert, which in a pipeline is when a later
// statement that waits returns, or the pipeline ends.
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "move/batched_inserts.hpp"
#include "move/move_counts.hpp"
#include "move/networks_ahead.hpp"
#include "move/side_client.hpp"
#include "move/transaction.hpp"

#include <gtest/gtest.h>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

class MoveCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_db = cluster().create_database();
    target_db = cluster().create_database();
    test::seed(cluster(), source_db, test::standard_user("alice"));
    source.emplace(test::connect(source_db));
    target.emplace(test::connect(target_db));
    auto inventory = run(migrate::read_inventory(*source, "alice"));
    ASSERT_TRUE(inventory);
    moves = inventory->moves;
    counts.planned(moves);
    ASSERT_TRUE(run(begin_both(*source, *target, {}, {})));
  }

  // Migrates alice with the target's statements counted.
  std::expected<void, migrate::MigrateError> migrate(bool pipelined) {
    if (pipelined) {
      EXPECT_TRUE(target->begin_pipeline());
    }
    SideClient counted(*target);
    counted.count_rows(counts, *target);
    return run(migrate::migrate_user(*source, counted, "alice"));
  }

  const MoveCounts::Table& table(std::string_view name) const {
    for (const auto& t : counts.tables())
      if (t.name == name) return t;
    throw std::logic_error("no table " + std::string(name));
  }

  std::string source_db, target_db;
  std::optional<pg::Connection> source, target;
  migrate::Digest moves;
  MoveCounts counts{"alice"};
};

TEST_F(MoveCountsTest, OneStatementAtATimeCountsEachInsertAsItReturns) {
  ASSERT_TRUE(migrate(false));
  for (const auto& t : moves.tables) {
    EXPECT_EQ(table(t.table).done, t.rows) << t.table;
    EXPECT_EQ(table(t.table).queued, 0) << t.table;
  }
  EXPECT_EQ(counts.done(), counts.total());
}

TEST_F(MoveCountsTest, APipelineCountsRowsOnlyOnceTheTargetHasAnswered) {
  ASSERT_TRUE(migrate(true));
  // The last network's rows and the user's network-less ones are still
  // queued: nothing waited after them.
  EXPECT_EQ(table("User").done, 1);
  EXPECT_EQ(table("Network").done, 3);
  EXPECT_GT(table("WebPushSubscription (no network)").queued, 0);
  EXPECT_EQ(table("WebPushSubscription (no network)").done, 0);
  EXPECT_LT(counts.done(), counts.total());
  for (const auto& t : moves.tables)
    EXPECT_EQ(table(t.table).done + table(t.table).queued, t.rows) << t.table;

  ASSERT_TRUE(run(target->end_pipeline()));
  counts.answered();
  for (const auto& t : moves.tables) EXPECT_EQ(table(t.table).done, t.rows) << t.table;
}

// Through the move's own stack: the networks' inserts go ahead together, so
// a later network's insert returns at once and says nothing of the rows
// queued since.
TEST_F(MoveCountsTest, RowsQueuedAfterTheNetworksSentAheadCountOnlyOnceAnswered) {
  BatchedInserts batched(*target, *target);
  NetworksAhead ahead(batched);
  SideClient counted(ahead);
  counted.count_rows(counts, *target, &ahead);
  ASSERT_TRUE(target->begin_pipeline());
  batched.gather(true);
  ahead.send_ahead(true);
  ASSERT_TRUE(run(migrate::copy_user(ahead.reads(*source), counted, "alice")));
  EXPECT_EQ(table("User").done, 1);
  EXPECT_EQ(table("Network").done, 3);
  EXPECT_EQ(table("Channel").done, 0);
  EXPECT_GT(table("Channel").queued, 0);
  for (const auto& t : moves.tables)
    EXPECT_EQ(table(t.table).done + table(t.table).queued, t.rows) << t.table;

  ASSERT_TRUE(run(batched.send_gathered()));
  ASSERT_TRUE(run(target->end_pipeline()));
  counts.answered();
  for (const auto& t : moves.tables) EXPECT_EQ(table(t.table).done, t.rows) << t.table;
}

TEST_F(MoveCountsTest, ABatchInAPipelineCountsWhatWasQueuedBeforeItOnceAnswered) {
  ASSERT_TRUE(target->begin_pipeline());
  SideClient counted(*target);
  counted.count_rows(counts, *target);
  ASSERT_TRUE(run(migrate::migrate_user(*source, counted, "alice")));
  EXPECT_GT(table("WebPushSubscription (no network)").queued, 0);
  // The target's digest, the batch the verification reads, waits for everything queued.
  auto arrived = run(migrate::read_digest(counted, {.username = "alice"}));
  ASSERT_TRUE(arrived) << arrived.error().describe();
  for (const auto& t : moves.tables) {
    EXPECT_EQ(table(t.table).done, t.rows) << t.table;
    EXPECT_EQ(table(t.table).queued, 0) << t.table;
  }
}

TEST_F(MoveCountsTest, ABatchAfterARefusedInsertCountsNothingMore) {
  ASSERT_TRUE(run(target->execute(R"(ALTER TABLE "Channel" ADD CONSTRAINT refused CHECK (false))")));
  ASSERT_TRUE(target->begin_pipeline());
  SideClient counted(*target);
  counted.count_rows(counts, *target);
  // The library waits at the next network's insert, which fails with the refused channel.
  EXPECT_FALSE(run(migrate::migrate_user(*source, counted, "alice")));
  const std::int64_t answered = counts.done();
  auto arrived = run(migrate::read_digest(counted, {.username = "alice"}));
  ASSERT_FALSE(arrived);
  EXPECT_TRUE(counted.raised(arrived.error()));
  EXPECT_EQ(counts.done(), answered);
  EXPECT_EQ(table("Channel").done, 0);
}

TEST_F(MoveCountsTest, RowsOfAFailedPipelineAreNeverCounted) {
  ASSERT_TRUE(run(target->execute(R"(ALTER TABLE "Channel" ADD CONSTRAINT refused CHECK (false))")));
  EXPECT_FALSE(migrate(true));
  EXPECT_FALSE(run(target->end_pipeline()));
  // Only what was answered before the first channel was refused: the user
  // and the first network, whose inserts waited.
  EXPECT_EQ(table("User").done, 1);
  EXPECT_EQ(table("Network").done, 1);
  EXPECT_EQ(table("Channel").done, 0);
  EXPECT_EQ(counts.done(), 2);
}

}  // namespace
}  // namespace brindle::move
