// The message ids' rewrite against a real server, through a relay that
// counts the waits: every rewrite of both columns in one round trip, runs of
// more rows than one statement takes included, each row changed once; a row
// that is not there fails the rewrite, and a value the lists cannot carry is
// refused before anything is sent.
#include "migrate/carried_tables.hpp"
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
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

namespace carried = migrate::carried;

// The index of the id column of `table` in carried::message_id_columns.
std::size_t column_of(std::string_view table) {
  for (std::size_t i = 0; i < carried::message_id_columns.size(); ++i)
    if (carried::message_id_columns[i].table == table) return i;
  throw std::logic_error("no id column in " + std::string(table));
}

class MessageIdRewrites : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::create_full_soju_database(cluster());
    const auto carol = test::seed(cluster(), db, test::standard_user("carol"));
    network = carol.network_ids[0];
    // More receipts than one statement rewrites.
    cluster().exec(db,
                   R"(INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid) )"
                   R"(SELECT $1::int, 'nick' || g, 'c', 'old' || g FROM generate_series(1, 10050) g)",
                   {std::to_string(network)});
  }

  // Each row of `table` holding an id under carol's first network, to be
  // rewritten as "new" and its row id.
  std::vector<MessageIdRewrite> all_of(std::string_view table, std::string_view column) {
    std::vector<MessageIdRewrite> out;
    for (const auto& row : cluster().rows(
             db, "SELECT id FROM \"" + std::string(table) + "\" WHERE network = " + std::to_string(network) +
                     " AND \"" + std::string(column) + "\" IS NOT NULL ORDER BY id"))
      out.push_back({column_of(table), std::stoi(*row[0]), "new" + *row[0]});
    return out;
  }

  std::string db;
  int network = 0;
};

TEST_F(MessageIdRewrites, AllInOneRoundTripEachRowChangedOnce) {
  auto rewrites = all_of("DeliveryReceipt", "internal_msgid");
  ASSERT_GT(rewrites.size(), 10000u);
  const auto channels = all_of("Channel", "detached_internal_msgid");
  ASSERT_FALSE(channels.empty());
  rewrites.insert(rewrites.end(), channels.begin(), channels.end());

  test::Relay relay(test::Upstream::of(cluster()), std::chrono::milliseconds(20));
  auto conn = run(pg::Connection::connect(relay.conninfo(db)));
  ASSERT_TRUE(conn) << conn.error().describe();
  ASSERT_TRUE(run(conn->execute("BEGIN")));
  relay.reset_round_trips();
  auto changed = run(rewrite_message_ids(*conn, rewrites));
  EXPECT_LE(relay.serial_round_trips(), 1u);
  ASSERT_TRUE(changed) << changed.error().describe();
  EXPECT_EQ(*changed, rewrites.size());
  ASSERT_TRUE(run(conn->execute("COMMIT")));

  for (const auto& [table, column] :
       {std::pair{"DeliveryReceipt", "internal_msgid"}, std::pair{"Channel", "detached_internal_msgid"}}) {
    const auto wrong = cluster().rows(
        db, "SELECT count(*) FROM \"" + std::string(table) + "\" WHERE network = " + std::to_string(network) +
                " AND \"" + column + "\" IS DISTINCT FROM 'new' || id AND \"" + column + "\" IS NOT NULL");
    EXPECT_EQ(wrong[0][0], "0") << table;
  }
  // The other networks' rows are as they were.
  EXPECT_EQ(cluster().rows(db, "SELECT count(*) FROM \"DeliveryReceipt\" WHERE network <> " +
                                   std::to_string(network) + " AND internal_msgid LIKE 'new%'")[0][0],
            "0");
}

TEST_F(MessageIdRewrites, ARowNotThereFailsItAndAValueTheListsCannotCarryIsRefused) {
  auto conn = test::connect(db);
  auto missing = all_of("Channel", "detached_internal_msgid");
  ASSERT_FALSE(missing.empty());
  missing.push_back({column_of("Channel"), 2000000000, "new"});
  ASSERT_TRUE(run(conn.execute("BEGIN")));
  auto failed = run(rewrite_message_ids(conn, missing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), pg::ErrorKind::row_count);
  ASSERT_TRUE(run(conn.execute("ROLLBACK")));

  auto comma = all_of("DeliveryReceipt", "internal_msgid");
  comma.back().value += ",1";
  auto refused = run(rewrite_message_ids(conn, comma));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), pg::ErrorKind::usage);
  EXPECT_EQ(
      cluster().rows(db, R"(SELECT count(*) FROM "DeliveryReceipt" WHERE internal_msgid LIKE 'new%')")[0][0],
      "0");
}

}  // namespace
}  // namespace brindle::move
