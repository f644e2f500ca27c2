// The test support itself: cluster, schema, seeding, snapshots and run().
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

namespace brindle::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sorted by name, so the lists the tests expect must be alphabetical too.
Rows public_tables(Cluster& c, const std::string& db) {
  return c.rows(db, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename");
}

TEST(Cluster, DatabasesHoldTheSchemaTheyWereMadeFrom) {
  auto& c = cluster();
  Rows six = {{"Channel"}, {"DeliveryReceipt"},    {"Network"}, {"ReadReceipt"},
              {"User"},    {"WebPushSubscription"}};
  EXPECT_EQ(public_tables(c, c.create_database()), six);
  // The NULL only tells enum_range which type is meant; it returns all labels in their declared
  // order, and unnest makes a row of each.
  EXPECT_EQ(c.rows(c.create_database(), "SELECT unnest(enum_range(NULL::sasl_mechanism))::text"),
            (Rows{{"PLAIN"}, {"EXTERNAL"}}));

  // The six tables from above plus "DeviceCertificate", "Message" and "MessageTarget".
  Rows nine = {{"Channel"},
               {"DeliveryReceipt"},
               {"DeviceCertificate"},
               {"Message"},
               {"MessageTarget"},
               {"Network"},
               {"ReadReceipt"},
               {"User"},
               {"WebPushSubscription"}};
  EXPECT_EQ(public_tables(c, c.create_database_with_extras()), nine);
  EXPECT_TRUE(public_tables(c, c.create_empty_database()).empty());
}

TEST(Cluster, ColumnsDoNotStandInTheStatementsOrder) {
  auto& c = cluster();
  auto db = c.create_database();
  // attnum counts a table's columns from 1, so 2 is the one right after the first. The inner
  // double quotes keep regclass from folding the mixed-case name to lower case.
  auto first_after_id = [&](const char* table) {
    return c.rows(db, std::string("SELECT attname FROM pg_attribute WHERE attrelid = '\"") + table +
                          "\"'::regclass AND attnum = 2")[0][0];
  };
  // Code that matched columns by position instead of by name would go wrong on such a schema, so
  // the tests can catch it.
  EXPECT_NE(first_after_id("User"), "username");
  EXPECT_NE(first_after_id("Network"), "user");
  EXPECT_NE(first_after_id("Channel"), "network");
}

TEST(Cluster, DatabasesAreIndependent) {
  auto& c = cluster();
  auto a = c.create_database();
  auto b = c.create_database();
  ASSERT_NE(a, b);
  c.exec(a, R"(INSERT INTO "User" (username) VALUES ('only-in-a'))");
  EXPECT_EQ(count(c, a, R"(SELECT count(*) FROM "User")"), 1);
  EXPECT_EQ(count(c, b, R"(SELECT count(*) FROM "User")"), 0);
}

TEST(Cluster, ErrorsCarryTheServerMessage) {
  auto& c = cluster();
  auto db = c.create_database();
  c.exec(db, R"(INSERT INTO "User" (username) VALUES ('dup'))");
  // Caught by hand because the text of the error matters, not just its type; FAIL() covers the
  // case where nothing is thrown.
  try {
    c.exec(db, R"(INSERT INTO "User" (username) VALUES ('dup'))");
    FAIL() << "a duplicate username was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("duplicate key"));
  }
  // The cached connection is still usable after an error.
  EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "User")"), 1);
}

TEST(Cluster, HelperConnectionsStayFewAcrossManyDatabases) {
  auto& c = cluster();
  // Uses 40 databases once each. With at most 20 client sessions on the whole server afterwards,
  // the one that counts included, helper connections can't be kept open one per database.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(count(c, c.create_empty_database(), "SELECT 1"), 1);
  EXPECT_LE(
      count(c, "postgres", "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"),
      20);
}

TEST(Cluster, ConninfoQuotesTheDatabaseName) {
  auto& c = cluster();
  // The name holds a quote, spaces and a backslash. Inside SQL's double quotes they stand for
  // themselves, but in a connection string quote and backslash must be escaped, and the spaces
  // need quoting around the value.
  c.exec("postgres", R"(CREATE DATABASE "it's a \name")");
  EXPECT_EQ(c.rows(R"(it's a \name)", "SELECT current_database()"), (Rows{{R"(it's a \name)"}}));
}

TEST(Seed, SameUserInTwoDatabasesGivesEqualSnapshots) {
  auto& c = cluster();
  auto a = c.create_database();
  auto b = c.create_database();
  seed(c, a, standard_user("alice"));
  // In b, bob comes first: alice's ids there differ from those in a.
  SeedUser users[] = {standard_user("bob"), standard_user("alice")};
  auto ids = seed(c, b, users);
  auto alice_in_a = c.rows(a, R"(SELECT id FROM "User" WHERE username = 'alice')");
  // ids[1] is alice, second in `users`. Were her ids equal in both databases, the equal snapshots
  // below wouldn't show that snapshots leave ids out.
  EXPECT_NE(alice_in_a[0][0], std::to_string(ids[1].user_id));

  const std::string snap = snapshot_user(c, a, "alice");
  EXPECT_EQ(snap, snapshot_user(c, b, "alice"));
  // The whole databases still differ, since only b has bob.
  EXPECT_NE(snapshot_database(c, a), snapshot_database(c, b));
  EXPECT_NE(snap, snapshot_user(c, b, "bob"));

  // What the snapshot shows: every network, NULL apart from '', no bob rows.
  EXPECT_THAT(snap, HasSubstr("network 3 name=NULL addr='irc+insecure://irc.example.org:6667'"));
  EXPECT_THAT(snap, HasSubstr("key=NULL"));
  EXPECT_THAT(snap, HasSubstr("key=''"));
  EXPECT_THAT(snap, HasSubstr("sasl_external_cert='6365727400ff012d32'"));
  // Six fractional digits, so that a shift of one microsecond is visible.
  EXPECT_THAT(snap, HasSubstr("timestamp='2023-07-31T18:29:59.999999Z'"));
  // The leading newline demands that this stands at the start of a line of its own.
  EXPECT_THAT(snap, HasSubstr("\nuser_subscription created_at='2021-05-05T05:05:05.050505Z'"));
  EXPECT_THAT(snap, Not(HasSubstr("bob")));
}

TEST(Seed, NetworksIdOrderIsNotNameOrder) {
  auto& c = cluster();
  auto db = c.create_database();
  auto ids = seed(c, db, standard_user("carol"));
  // By name "libera" would come before "oftc"; by id it comes second, and the network without a
  // name is last. Code that sorts by the wrong one gives another result.
  EXPECT_EQ(c.rows(db, R"(SELECT name FROM "Network" ORDER BY id)"),
            (Rows{{"oftc"}, {"libera"}, {std::nullopt}}));
  // Ids don't start at 1, so a position or count used in place of an id is noticed.
  EXPECT_GT(ids.user_id, 1);
  EXPECT_GT(ids.network_ids[0], 1);
}

TEST(Seed, InterleavesSeveralUsers) {
  auto& c = cluster();
  auto db = c.create_database();
  SeedUser users[] = {standard_user("dave"), standard_user("erin")};
  seed(c, db, users);
  // Channels ordered by id alternate between the two users' networks.
  Rows owners = c.rows(db, R"(SELECT u.username FROM "Channel" ch JOIN "Network" n ON ch.network = n.id )"
                           R"(JOIN "User" u ON n."user" = u.id ORDER BY ch.id LIMIT 2)");
  // Had dave been seeded completely before erin, the two lowest channel ids would both be his.
  EXPECT_EQ(owners, (Rows{{"dave"}, {"erin"}}));
  // Each of the two users has two subscriptions that belong to no network: 2 * 2 = 4.
  EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "WebPushSubscription" WHERE network IS NULL)"), 4);
}

TEST(Seed, MessagesFillTheExtraTables) {
  auto& c = cluster();
  auto db = c.create_database_with_extras();
  seed(c, db, standard_user("frank"));
  seed_messages(c, db, "frank", 100);
  EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "MessageTarget")"), 3);
  EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "Message")"), 100);
  EXPECT_EQ(count(c, db, R"(SELECT count(DISTINCT target) FROM "Message")"), 3);
  EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "DeviceCertificate")"), 1);
  // Only the user is deleted by hand; the messages must go with it through the foreign keys that
  // lead down to them.
  c.exec(db, R"(DELETE FROM "User" WHERE username = 'frank')");
  EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "Message")"), 0);
}

// One edit that a snapshot must show. `name` also becomes the end of the test's name, so it may
// hold only letters, digits and underscores.
struct ChangeCase {
  const char* name;
  const char* sql;  // applied to the second database only
};

// GoogleTest finds this overload by the parameter's type and prints the case's name instead of the
// struct's raw bytes.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class SnapshotNotices : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SnapshotNotices, AChange) {
  auto& c = cluster();
  auto a = c.create_database();
  auto b = c.create_database();
  seed(c, a, standard_user("gina"));
  seed(c, b, standard_user("gina"));
  // Both sides must be equal first, or the difference found at the end could have another cause
  // than the edit. An edit whose WHERE matches no row leaves them equal and fails the test.
  ASSERT_EQ(snapshot_user(c, a, "gina"), snapshot_user(c, b, "gina"));
  c.exec(b, GetParam().sql);
  EXPECT_NE(snapshot_user(c, a, "gina"), snapshot_user(c, b, "gina"));
}

// The edits are small on purpose: NULL against '', one microsecond, a row that changes its parent.
// A case may hold several statements, as "subscription_of_another_user" does, because they run
// through the exec() without parameters.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotNotices,
    ::testing::Values(
        ChangeCase{"user_nick_empty_instead_of_value", R"(UPDATE "User" SET nick = '')"},
        ChangeCase{"user_max_networks", R"(UPDATE "User" SET max_networks = 8)"},
        ChangeCase{"network_pass_null_instead_of_empty",
                   R"(UPDATE "Network" SET pass = NULL WHERE pass = '')"},
        ChangeCase{"network_cert_null_instead_of_empty",
                   R"(UPDATE "Network" SET sasl_external_cert = NULL WHERE sasl_external_cert = '')"},
        ChangeCase{"network_mechanism",
                   R"(UPDATE "Network" SET sasl_mechanism = 'PLAIN' WHERE name = 'libera')"},
        ChangeCase{"channel_key_empty_instead_of_null",
                   R"(UPDATE "Channel" SET key = '' WHERE name = '#oftc')"},
        ChangeCase{"channel_moved_to_another_network",
                   R"(UPDATE "Channel" SET network = (SELECT min(id) FROM "Network") WHERE name = '#zeta')"},
        ChangeCase{"read_receipt_one_microsecond",
                   R"(UPDATE "ReadReceipt" SET timestamp = timestamp + interval '1 microsecond')"},
        ChangeCase{"delivery_receipt_removed", R"(DELETE FROM "DeliveryReceipt" WHERE client = 'phone')"},
        ChangeCase{
            "subscription_of_another_user",
            R"(INSERT INTO "User" (username) VALUES ('other'); )"
            R"(UPDATE "WebPushSubscription" SET "user" = (SELECT id FROM "User" WHERE username = 'other') )"
            R"(WHERE network IS NOT NULL AND endpoint LIKE '%/libera/a')"},
        ChangeCase{"subscription_key_null_instead_of_empty",
                   R"(UPDATE "WebPushSubscription" SET key_auth = NULL WHERE key_auth = '')"},
        ChangeCase{"user_subscription_moved_into_a_network",
                   R"(UPDATE "WebPushSubscription" SET network = (SELECT min(id) FROM "Network") )"
                   R"(WHERE endpoint LIKE '%/user/b')"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Snapshot, OneNetworkComparesWithAnyPosition) {
  auto& c = cluster();
  auto source = c.create_database();
  auto target = c.create_database();
  SeedUser full = standard_user("hank");
  seed(c, source, full);
  SeedUser one = full;
  // The target gets only the second network of the full user, where it stands first. User-level
  // subscriptions are dropped, as only the network is compared.
  one.networks = {full.networks[1]};
  one.subscriptions.clear();
  seed(c, target, one);
  // Positions count from 1: networks[1] is number 2 in the source and number 1 in the target, and
  // its snapshot must not depend on that.
  EXPECT_EQ(snapshot_user_network(c, source, "hank", 2), snapshot_user_network(c, target, "hank", 1));
  EXPECT_NE(snapshot_user_network(c, source, "hank", 1), snapshot_user_network(c, target, "hank", 1));
  // A position past the last network throws, but an unknown user gives a line of text, so two
  // databases that both lack the user compare equal.
  EXPECT_THROW(snapshot_user_network(c, target, "hank", 2), std::out_of_range);
  EXPECT_EQ(snapshot_user(c, target, "nobody"), "no user 'nobody'\n");
}

TEST(Run, ReturnsValuesRethrowsAndKeepsAConnectionAcrossRuns) {
  auto make = []() -> asio::awaitable<int> { co_return 42; };
  EXPECT_EQ(run(make()), 42);
  auto fail = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
    // fail() itself, before run() had anything to rethrow.
    co_return;
  };
  EXPECT_THROW(run(fail()), std::runtime_error);

  auto db = cluster().create_database();
  pg::Connection conn = connect(db);
  // The second round uses the connection after the run() that first used it has ended.
  for (int i = 0; i < 2; ++i) {
    auto r = run(conn.query_one("SELECT 1::int4 AS one"));
    ASSERT_TRUE(r) << r.error().describe();
    // get() returns an expected, which equals 1 only if it holds a value and that value is 1.
    EXPECT_EQ((*r)[0].get<std::int32_t>("one"), 1);
  }
  EXPECT_THROW(connect("no_such_database"), std::runtime_error);
}

}  // namespace
}  // namespace brindle::test
