// Whole migrations between two real databases.
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/hooked_client.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brindle::migrate {
namespace {

using test::cluster;
using test::run;

// Runs whole migrations between two databases created afresh for each test, and judges them by
// what the databases hold afterwards. SetUp seeds alice and bob into the source and carol into the
// target, then opens one connection to each. A test records the contents it cares about, drives
// migrate_user or reverse_migrate_user to its end with run, and compares. Seeding, counts and
// snapshots go through cluster(), apart from the two connections under test. ReverseMigration
// builds on the same fixture, adding users with chosen networks and one shared check of a
// successful move.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    source_db = cluster().create_database();
    target_db = cluster().create_database();
    const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
    seeded = test::seed(cluster(), source_db, users);
    // The target already serves someone, so its ids run apart from the source's.
    test::seed(cluster(), target_db, test::standard_user("carol"));
    source.emplace(test::connect(source_db));
    target.emplace(test::connect(target_db));
  }

  std::string snapshot(std::string_view db, std::string_view user) {
    return test::snapshot_user(cluster(), db, user);
  }
  long count(std::string_view db, std::string_view sql) { return test::count(cluster(), db, sql); }

  std::string source_db, target_db;
  // One entry per user in SetUp's array, in its order: [0] is alice, [1] is bob. Users that a test
  // seeds later are not added here.
  std::vector<test::Seeded> seeded;
  // Optional because the connections can only be opened once SetUp has created the databases they
  // connect to.
  std::optional<pg::Connection> source, target;
};

TEST_F(Migration, ForwardMovesEverythingOfTheUserAndNothingElse) {
  // Taken before the run, since a successful migration deletes alice from the source and leaves
  // nothing there to compare with.
  const std::string alice = snapshot(source_db, "alice");
  const std::string bob = snapshot(source_db, "bob");
  const std::string carol = snapshot(target_db, "carol");
  const long subscriptions = count(source_db, R"(SELECT count(*) FROM "WebPushSubscription" w
                                                 JOIN "User" u ON w."user" = u.id WHERE u.username = 'alice')");
  // Keeps the later comparison of subscription counts from passing as 0 == 0.
  ASSERT_GT(subscriptions, 2);

  const auto r = run(migrate_user(*source, *target, "alice"));
  ASSERT_TRUE(r) << describe(r.error());

  // The two snapshots come from databases in which alice has different ids, so they can be equal
  // only while the snapshot text leaves raw ids out.
  EXPECT_EQ(snapshot(target_db, "alice"), alice);
  EXPECT_EQ(snapshot(target_db, "carol"), carol);
  EXPECT_EQ(snapshot(source_db, "bob"), bob);
  EXPECT_EQ(count(source_db, R"(SELECT count(*) FROM "User" WHERE username = 'alice')"), 0);
  EXPECT_EQ(count(target_db, R"(SELECT count(*) FROM "User" WHERE username = 'bob')"), 0);
  // The cascade took alice's rows out of the source with her.
  EXPECT_EQ(count(source_db, R"(SELECT count(*) FROM "Network")"),
            static_cast<long>(seeded[1].network_ids.size()));

  // Every copied row hangs off the new ids, never the source's; a network's
  // subscriptions belong to the network's user.
  const long new_id = count(target_db, R"(SELECT id FROM "User" WHERE username = 'alice')");
  // Since snapshots cannot show which id a row was given, the id is checked on its own. Carol was
  // seeded first, so alice cannot land on the first id in the target.
  EXPECT_NE(new_id, seeded[0].user_id);
  EXPECT_EQ(count(target_db, R"(SELECT count(*) FROM "WebPushSubscription" w
                                 JOIN "User" u ON w."user" = u.id WHERE u.username = 'alice')"),
            subscriptions);
  // The inner join drops subscriptions without a network, so this looks only at those that name
  // one and counts the ones whose owner differs from the network's owner.
  EXPECT_EQ(count(target_db, R"(SELECT count(*) FROM "WebPushSubscription" w
                                 JOIN "Network" n ON w.network = n.id WHERE w."user" <> n."user")"),
            0);
}

TEST_F(Migration, UserWithoutNetworksMovesWithItsSubscriptions) {
  test::SeedUser dave = test::standard_user("dave");
  // Leaves the copy no network to go through; the user row and what hangs directly off it must
  // still cross.
  dave.networks.clear();
  test::seed(cluster(), source_db, dave);
  const std::string before = snapshot(source_db, "dave");
  ASSERT_TRUE(run(migrate_user(*source, *target, "dave")));
  EXPECT_EQ(snapshot(target_db, "dave"), before);
  EXPECT_EQ(count(source_db, R"(SELECT count(*) FROM "User" WHERE username = 'dave')"), 0);
}

TEST_F(Migration, UnknownUserChangesNeitherDatabase) {
  const std::string src = test::snapshot_database(cluster(), source_db);
  const std::string dst = test::snapshot_database(cluster(), target_db);
  // The source holds "alice", so this also pins that the lookup is case sensitive.
  const auto r = run(migrate_user(*source, *target, "ALICE"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MigrateError(UserNotFound{"ALICE"}));
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), src);
  EXPECT_EQ(test::snapshot_database(cluster(), target_db), dst);
}

TEST_F(Migration, UserAlreadyInTheTargetIsRefusedWithNothingWritten) {
  // This run also removes alice from the source, which is why the second attempt needs another
  // database with an alice of its own.
  ASSERT_TRUE(run(migrate_user(*source, *target, "alice")));
  // Back in a fresh source, then again to the same target.
  const std::string again_db = cluster().create_database();
  test::seed(cluster(), again_db, test::standard_user("alice"));
  auto again = test::connect(again_db);
  const std::string dst = test::snapshot_database(cluster(), target_db);
  const auto r = run(migrate_user(again, *target, "alice"));
  ASSERT_FALSE(r);
  // get_if gives null when the error holds another alternative, so the check below must come
  // before db is used.
  const Db* db = std::get_if<Db>(&r.error());
  ASSERT_NE(db, nullptr);
  // PostgreSQL's code for a unique violation: the refusal comes from the target's own constraint
  // when the user is inserted.
  EXPECT_EQ(db->error.sqlstate(), "23505");
  EXPECT_EQ(db->error.constraint_name(), "User_username_key");
  EXPECT_EQ(test::snapshot_database(cluster(), target_db), dst);
  // The source's deletion must not have run after the failed insert.
  EXPECT_EQ(count(again_db, R"(SELECT count(*) FROM "User")"), 1);
}

// The statements each side received, through a recording decorator on the
// real connections.
TEST_F(Migration, SourceSeesReadsAndOneDeletionTargetSeesInsertsOnly) {
  test::SeedUser erin = test::standard_user("erin");
  erin.networks.at(1).channels.clear();  // an empty read must send nothing to the target
  erin.networks.at(1).read_receipts.clear();
  test::seed(cluster(), source_db, erin);

  // Both decorators write to this one log, so it holds the statements of the two sides in a single
  // order.
  test::Hooks recorded;
  test::HookedClient src("source", recorded, *source);
  test::HookedClient dst("target", recorded, *target);
  ASSERT_TRUE(run(migrate_user(src, dst, "erin")));
  const test::Log& log = recorded.log;

  int deletions = 0;
  std::size_t inserts = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& s = log[i];
    if (s.side == "source") {
      if (s.sql.starts_with("DELETE")) {
        ++deletions;
        // The index runs over both sides' statements, so this also requires the deletion to come
        // after the target's last insert.
        EXPECT_EQ(i, log.size() - 1) << "the deletion is the last statement";
      } else {
        EXPECT_TRUE(s.is_read()) << s.sql;
      }
    } else {
      EXPECT_TRUE(s.is_insert()) << s.sql;
      ++inserts;
    }
  }
  EXPECT_EQ(deletions, 1);
  // One insert per moved row: user, networks, and everything under them.
  const long rows = count(target_db, R"(SELECT
      (SELECT count(*) FROM "Network" n JOIN "User" u ON n."user" = u.id WHERE u.username = 'erin') +
      (SELECT count(*) FROM "Channel" c JOIN "Network" n ON c.network = n.id JOIN "User" u ON n."user" = u.id WHERE u.username = 'erin') +
      (SELECT count(*) FROM "ReadReceipt" c JOIN "Network" n ON c.network = n.id JOIN "User" u ON n."user" = u.id WHERE u.username = 'erin') +
      (SELECT count(*) FROM "DeliveryReceipt" c JOIN "Network" n ON c.network = n.id JOIN "User" u ON n."user" = u.id WHERE u.username = 'erin') +
      (SELECT count(*) FROM "WebPushSubscription" w JOIN "User" u ON w."user" = u.id WHERE u.username = 'erin') + 1)");
  // The closing + 1 in the query stands for the User row itself. The equality holds only while
  // each insert carries a single row.
  EXPECT_EQ(static_cast<long>(inserts), rows);

  // The second network's empty channel read is followed directly by its delivery receipt read.
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    // The next statement being on the source too means that no channel insert came between, so the
    // read was empty. Where channels were found, a target statement follows and the pair is passed
    // over.
    if (log[i].sql.starts_with("SELECT name, key") && log[i].side == "source" &&
        log[i + 1].side == "source") {
      EXPECT_TRUE(log[i + 1].sql.starts_with("SELECT target, client"));
    }
  }
}

TEST_F(Migration, RowOutsideItsContractStopsTheCopyBeforeIt) {
  // Lets the server store a NULL that the migration's decoding does not accept, so the failure
  // arises while reading a row and not in the server.
  cluster().exec(source_db, R"(ALTER TABLE "Channel" ALTER COLUMN detached DROP NOT NULL)");
  const int net = seeded[0].network_ids.at(0);
  const auto order =
      cluster().rows(source_db, "SELECT name FROM \"Channel\" WHERE network = " + std::to_string(net));
  // With three or more channels, the broken one can have others on both sides of it.
  ASSERT_GE(order.size(), 3u);
  cluster().exec(source_db, "UPDATE \"Channel\" SET detached = NULL WHERE network = " + std::to_string(net) +
                                " AND name = '" + *order[1][0] + "'");
  // Read again because PostgreSQL writes an updated row as a new version, which can change its
  // place in an unordered read. Channels a, b, c may come back as a, c, b once b is updated;
  // broken is then 2, and a and c should have arrived.
  const auto read_order =
      cluster().rows(source_db, "SELECT name FROM \"Channel\" WHERE network = " + std::to_string(net));
  const std::string src_before = test::snapshot_database(cluster(), source_db);

  const auto r = run(migrate_user(*source, *target, "alice"));
  ASSERT_FALSE(r);
  const Db* db = std::get_if<Db>(&r.error());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::decoding);
  EXPECT_EQ(db->error.column_name(), "detached");

  // Channels before the broken one arrived; it and the ones after did not.
  const auto arrived = cluster().rows(target_db, R"(SELECT c.name FROM "Channel" c
      JOIN "Network" n ON c.network = n.id JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice')");
  std::size_t broken = 0;
  while (broken < read_order.size() && read_order[broken][0] != *order[1][0]) ++broken;
  ASSERT_LT(broken, read_order.size());
  // The count spans all of alice's networks in the target, so it also shows that the copy did not
  // carry on with the next network after the error.
  EXPECT_EQ(arrived.size(), broken);
  for (std::size_t i = 0; i < arrived.size(); ++i) EXPECT_EQ(arrived[i][0], read_order[i][0]);
  // The target keeps its partial copy, but the source must still be whole: the deletion was never
  // reached.
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), src_before);
}

class ReverseMigration : public Migration {
 protected:
  // Adds a user whose networks are given as (name, addr) in ascending source id.
  void add_user(const std::string& name,
                const std::vector<std::pair<std::optional<std::string>, std::string>>& nets) {
    test::SeedUser u = test::standard_user(name);
    std::vector<test::SeedNetwork> networks;
    for (std::size_t i = 0; i < nets.size(); ++i) {
      // The standard user's networks serve as templates, used in rotation: with three of them,
      // index 3 takes the first again. An empty nets skips the loop and gives a user without
      // networks.
      test::SeedNetwork n = u.networks.at(i % u.networks.size());
      n.name = nets[i].first;
      n.addr = nets[i].second;
      n.nick = "nick" + std::to_string(i);
      networks.push_back(std::move(n));
    }
    // Replaced only after the loop, which still reads the templates from u.networks.
    u.networks = std::move(networks);
    test::seed(cluster(), source_db, u);
  }

  // `position`: of the network that must move, among the user's networks in
  // ascending source id, from 1.
  void expect_moved(const std::string& user, const std::string& keep, int position) {
    SCOPED_TRACE(user + " keep " + keep);
    // Must precede the run, which deletes the user and all its networks from the source. The kept
    // network becomes the user's only one in the target, so it is compared there at position 1.
    const std::string expected = test::snapshot_user_network(cluster(), source_db, user, position);
    const std::string src_other = snapshot(source_db, "bob");
    const auto r = run(reverse_migrate_user(*source, *target, user, keep));
    ASSERT_TRUE(r) << describe(r.error());
    EXPECT_EQ(test::snapshot_user_network(cluster(), target_db, user, 1), expected);
    EXPECT_EQ(count(target_db,
                    "SELECT count(*) FROM \"Network\" n JOIN \"User\" u ON n.\"user\" = u.id "
                    "WHERE u.username = '" +
                        user + "'"),
              1);
    // The networks that were not kept go as well: the whole user leaves the source.
    EXPECT_EQ(count(source_db, "SELECT count(*) FROM \"User\" WHERE username = '" + user + "'"), 0);
    EXPECT_EQ(snapshot(source_db, "bob"), src_other);
  }
};

TEST_F(ReverseMigration, ChoosesByNameThenAddrInAscendingId) {
  add_user("by-name", {{"libera", "irc.libera.chat"}, {"oftc", "irc.oftc.net"}});
  expect_moved("by-name", "oftc", 2);
  add_user("by-addr", {{"libera", "irc.libera.chat"}, {std::nullopt, "irc.oftc.net"}});
  // The second network has no name, so only its addr can match.
  expect_moved("by-addr", "irc.oftc.net", 2);
  add_user("two-addrs", {{"a", "irc.example"}, {"b", "irc.example"}});
  // Both addrs match, and the lower id wins.
  expect_moved("two-addrs", "irc.example", 1);
  add_user("addr-first", {{"x", "k"}, {"k", "irc.k"}});
  // The first network matches by addr and the second by name. The first is taken, so a name match
  // does not outrank an addr match on an earlier network.
  expect_moved("addr-first", "k", 1);
}

TEST_F(ReverseMigration, StandardUserTakesOneNetworkAndNoNetworklessSubscriptions) {
  const auto names = cluster().rows(source_db, R"(SELECT n.name, n.addr FROM "Network" n
      JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice' ORDER BY n.id)");
  ASSERT_EQ(names.size(), 3u);
  // A network without a name is asked for by its addr.
  const std::string keep = names[2][0] ? *names[2][0] : *names[2][1];
  expect_moved("alice", keep, 3);
  EXPECT_EQ(count(target_db, R"(SELECT count(*) FROM "WebPushSubscription" w JOIN "User" u
                                 ON w."user" = u.id WHERE u.username = 'alice' AND w.network IS NULL)"),
            0);
}

TEST_F(ReverseMigration, NoMatchLeavesTheBareUserInTheTargetAndTheSourceUntouched) {
  add_user("case", {{"Libera", "irc.Libera.chat"}});
  add_user("none", {});
  // The first three pairs miss by the case of the name, the case of the addr, and a leading space;
  // the last user has no networks at all.
  for (const auto& [user, keep] : std::vector<std::pair<std::string, std::string>>{
           {"case", "libera"}, {"case", "irc.libera.chat"}, {"case", " Libera"}, {"none", "x"}}) {
    SCOPED_TRACE(user + " keep " + keep);
    const std::string src = test::snapshot_database(cluster(), source_db);
    // A failed attempt leaves the bare user behind, and "case" is tried three times; without this
    // the second try would fail on the username and not on the network.
    cluster().exec(target_db, "DELETE FROM \"User\" WHERE username = '" + user + "'");
    const auto r = run(reverse_migrate_user(*source, *target, user, keep));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), MigrateError(NetworkNotFound{keep}));
    EXPECT_EQ(test::snapshot_database(cluster(), source_db), src);
    EXPECT_EQ(count(target_db, "SELECT count(*) FROM \"User\" WHERE username = '" + user + "'"), 1);
    EXPECT_EQ(count(target_db,
                    "SELECT count(*) FROM \"Network\" n JOIN \"User\" u ON n.\"user\" = u.id "
                    "WHERE u.username = '" +
                        user + "'"),
              0);
  }
}

}  // namespace
}  // namespace brindle::migrate
