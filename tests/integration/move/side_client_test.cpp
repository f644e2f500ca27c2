// The move's decorator of its connections on a real server: a batch through
// it reaches the connection whole (which sends it in one round trip), and a
// failure in it is told to come from its side.
#include "support/batch_recorder.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "move/side_client.hpp"

#include <brindle/migrate.hpp>

#include <gtest/gtest.h>

#include <array>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

using Recorder = test::BatchRecorder;

class SideClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = cluster().create_database();
    test::seed(cluster(), db, test::standard_user("alice"));
    conn.emplace(test::connect(db));
    recorder.emplace(*conn);
  }

  // Alice's digest read through `client`; the recorder says how it arrived.
  migrate::Digest digest_through(pg::Client& client) {
    recorder->clear();
    auto d = run(migrate::read_digest(client, {.username = "alice"}));
    EXPECT_TRUE(d) << d.error().describe();
    return d ? std::move(*d) : migrate::Digest{};
  }

  std::string db;
  std::optional<pg::Connection> conn;
  std::optional<Recorder> recorder;
};

TEST_F(SideClientTest, ABatchOfReadsReachesTheConnectionWholeThroughEveryDecorator) {
  const migrate::Digest bare = digest_through(*recorder);
  ASSERT_EQ(recorder->batches.size(), 1u);
  const std::size_t tables = recorder->batches[0];
  EXPECT_GT(tables, 1u);
  EXPECT_EQ(recorder->alone, 0u);

  SideClient side(*recorder);
  const migrate::Digest through_side = digest_through(side);
  EXPECT_EQ(recorder->batches, std::vector<std::size_t>{tables});
  EXPECT_EQ(recorder->alone, 0u);
  EXPECT_TRUE(migrate::differing_tables(bare, through_side).empty());
}

TEST_F(SideClientTest, ABatchsFailureIsToldToComeFromItsSide) {
  pg::Connection other_conn = test::connect(db);
  SideClient side(*recorder), other(other_conn);
  const std::array<pg::Statement, 3> batch = {{{pg::Operation::query_one, "SELECT 1"},
                                               {pg::Operation::query, "SELECT * FROM nowhere"},
                                               {pg::Operation::query, "SELECT * FROM neither"}}};
  recorder->clear();
  auto results = run(side.batch(batch));
  EXPECT_EQ(recorder->batches, std::vector<std::size_t>{3});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().sqlstate(), "42P01");
  // What a caller reports is the batch's first failure.
  EXPECT_TRUE(side.raised(results[1].error()));
  EXPECT_FALSE(other.raised(results[1].error()));
}

}  // namespace
}  // namespace brindle::move
