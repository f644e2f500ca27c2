// The target's decorator that sends the networks' inserts ahead, under the
// library's own copy on a real server: what reaches the target in which
// order, the rows it leaves (those of the copy one network at a time), and a
// network insert other than the one sent ahead.
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/hooked_client.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "migrate/operations.hpp"
#include "migrate/tables.hpp"
#include "move/networks_ahead.hpp"

#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
using test::cluster;
using test::run;

// Both sides in a transaction, the target's in a pipeline, its statements recorded.
struct Sides {
  std::string src;
  std::string dst = cluster().create_database();
  pg::Connection source;
  pg::Connection target;
  test::Hooks hooks;
  test::HookedClient recorded;

  explicit Sides(std::string from)
      : src(std::move(from)),
        source(test::connect(src)),
        target(test::connect(dst)),
        recorded("target", hooks, target) {
    EXPECT_TRUE(run(source.execute("BEGIN ISOLATION LEVEL REPEATABLE READ")));
    EXPECT_TRUE(run(target.execute("BEGIN")));
    EXPECT_TRUE(target.begin_pipeline());
  }

  // Which of the target's statements were network inserts, in order.
  std::vector<bool> network_inserts() const {
    std::vector<bool> out;
    for (const test::Sent& s : hooks.log) out.push_back(s.sql == tables::network.insert_sql);
    return out;
  }
};

class NetworksAheadTest : public ::testing::Test {
 protected:
  std::string src = cluster().create_database();
  void SetUp() override { test::seed(cluster(), src, test::standard_user("alice")); }
};

TEST_F(NetworksAheadTest, TheNetworksInsertsGoTogetherAndLeaveTheRowsOfTheCopyOneAtATime) {
  std::vector<std::string> contents;
  for (const bool ahead_on : {true, false}) {
    SCOPED_TRACE(ahead_on ? "sent ahead" : "as the library sends them");
    Sides s(src);
    NetworksAhead ahead(s.recorded);
    ahead.send_ahead(ahead_on);
    auto copied = run(migrate::copy_user(ahead.reads(s.source), ahead, "alice"));
    ASSERT_TRUE(copied) << migrate::describe(copied.error());
    ahead.send_ahead(false);
    ASSERT_TRUE(run(s.target.end_pipeline()));
    ASSERT_TRUE(run(s.target.execute("COMMIT")));
    contents.push_back(test::target_contents(s.dst));

    // The user's insert first; alice's three networks right after it, or
    // each before the rows under it.
    const std::vector<bool> networks = s.network_inserts();
    ASSERT_GT(networks.size(), 4u);
    EXPECT_FALSE(networks[0]);
    const bool together = networks[1] && networks[2] && networks[3];
    EXPECT_EQ(together, ahead_on);
    EXPECT_EQ(std::count(networks.begin(), networks.end(), true), 3);
  }
  // Every network with its ids in order, every value as the library binds it
  // (NULLs, the enumerated mechanism, byte strings).
  EXPECT_EQ(contents[0], contents[1]);
  EXPECT_NE(contents[0].find("\"sasl_mechanism\": \"PLAIN\""), std::string::npos) << contents[0];
}

TEST_F(NetworksAheadTest, ANetworkInsertOtherThanTheOneSentAheadFails) {
  struct Case {
    const char* name;
    std::function<void(std::vector<migrate::NetworkRow>&)> change;
  };
  const std::vector<Case> cases = {
      {"another network first", [](auto& n) { std::swap(n[0], n[1]); }},
      {"a value changed", [](auto& n) { n[0].nick = n[0].nick.value_or("") + "-changed"; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Sides s(src);
    NetworksAhead ahead(s.recorded);
    ahead.send_ahead(true);
    auto started = run(migrate::start_migration(ahead.reads(s.source), ahead, "alice"));
    ASSERT_TRUE(started);
    std::vector<migrate::NetworkRow> networks = started->networks;
    ASSERT_EQ(networks.size(), 3u);
    k.change(networks);
    auto inserted = run(migrate::insert_network(ahead, started->new_user_id, networks[0]));
    ASSERT_FALSE(inserted);
    const auto* db = std::get_if<migrate::Db>(&inserted.error());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->error.kind(), pg::ErrorKind::usage);
    EXPECT_EQ(db->error.message(), "a network's insert differs from the one sent ahead of it");
    // Sent ahead all the same: the transaction is what takes them back.
    EXPECT_EQ(s.network_inserts(), (std::vector<bool>{false, true, true, true}));
    (void)run(s.target.end_pipeline());
    (void)run(s.target.execute("ROLLBACK"));
    EXPECT_EQ(test::count(cluster(), s.dst, R"(SELECT count(*) FROM "Network")"), 0);
  }
}

}  // namespace
}  // namespace brindle::move
