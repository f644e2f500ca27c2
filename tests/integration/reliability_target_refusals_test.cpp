// The target refuses a row: the user already exists, a network's name or
// address collides, a unique, foreign-key, check or not-null constraint
// fails part-way through a copy. The migration ends with Db carrying the
// server's SQLSTATE and constraint (or column); the refused statement is the
// last one sent; the target holds exactly the rows inserted before it; the
// source is unchanged.
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/hooked_client.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brindle::migrate {
namespace {

using test::cluster;

// Runs a user migration against a target prepared to reject one particular insert, then checks the
// reported error, the statements sent and the rows left on both sides. Each table entry supplies
// SQL that shapes the two databases and the error expected from it; one parameterised test runs
// them all. Both clients report to a shared Hooks object, whose log gives the order of statements
// across source and target. The expected row counts are worked out from that log, not written into
// the cases. A separate test uses the same hooks to change the target while a copy is under way.
constexpr const char* tables[] = {"User",        "Network",         "Channel",
                                  "ReadReceipt", "DeliveryReceipt", "WebPushSubscription"};

// Counts through cluster(), not through the connections under test, so the figures do not depend
// on the state a failed migration leaves those in. Tables without rows are present with 0, which
// lets two results be compared whole.
std::map<std::string, long> row_counts(std::string_view db) {
  std::map<std::string, long> out;
  for (const char* t : tables)
    out[t] = test::count(cluster(), db, "SELECT count(*) FROM \"" + std::string(t) + "\"");
  return out;
}

// The table an INSERT statement writes to.
std::string table_of(const std::string& insert) {
  // Takes the text between the first pair of double quotes: INSERT INTO "Channel" ("network", ...)
  // gives Channel. The table must therefore be quoted and come before any quoted column.
  const auto open = insert.find('"');
  return insert.substr(open + 1, insert.find('"', open + 1) - open - 1);
}

// A subquery for the id of alice's network at a position counted from 0 in id order, so
// ALICE_NETWORK(2) is her third. The argument is turned into text as written and pasted between
// string literals, so it has to be a literal number, not a variable.
#define ALICE_NETWORK(offset)                                                                        \
  "(SELECT n.id FROM \"Network\" n JOIN \"User\" u ON n.\"user\" = u.id WHERE u.username = 'alice' " \
  "ORDER BY n.id OFFSET " #offset " LIMIT 1)"

// One way for the target to refuse a row. Where the clash is between two of alice's own rows,
// source_sql first drops the source's constraint so that both rows can exist there, while the
// target keeps its own and refuses the second.
struct Refusal {
  const char* name;
  std::vector<const char*> source_sql;
  std::vector<const char*> target_sql;
  bool reverse;       // reverse_migrate_user keeping "libera" instead of migrate_user
  const char* table;  // the refused insert's table
  // 23505 is a unique violation, 23503 a foreign-key, 23514 a check and 23502 a not-null
  // violation.
  const char* sqlstate;
  const char* constraint;  // empty for not-null violations, which name the column instead
  const char* column;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of the struct's raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

const Refusal refusals[] = {
    {"user_already_in_the_target",
     {},
     {R"(INSERT INTO "User" (username) VALUES ('alice'))"},
     true,
     "User",
     "23505",
     "User_username_key",
     ""},
    {"network_name_collides",
     {R"(ALTER TABLE "Network" DROP CONSTRAINT "Network_user_name_key")",
      "UPDATE \"Network\" SET name = 'oftc' WHERE id = " ALICE_NETWORK(2)},
     {},
     false,
     "Network",
     "23505",
     "Network_user_name_key",
     ""},
    {"network_addr_and_nick_collide",
     {R"(ALTER TABLE "Network" DROP CONSTRAINT "Network_user_addr_nick_key")",
      "UPDATE \"Network\" SET addr = 'ircs://irc.oftc.net:6697', nick = 'alice-oftc' WHERE id "
      "= " ALICE_NETWORK(1)},
     {},
     false,
     "Network",
     "23505",
     "Network_user_addr_nick_key",
     ""},
    {"channel_unique_mid_copy",
     {R"(ALTER TABLE "Channel" DROP CONSTRAINT "Channel_network_name_key")",
      "INSERT INTO \"Channel\" (network, name) VALUES (" ALICE_NETWORK(0) ", '#debian')"},
     {},
     false,
     "Channel",
     "23505",
     "Channel_network_name_key",
     ""},
    {"foreign_key_mid_copy",
     {},
     {R"(CREATE TABLE "Client" (name VARCHAR(255) PRIMARY KEY); INSERT INTO "Client" VALUES (''), ('laptop');
         ALTER TABLE "DeliveryReceipt" ADD CONSTRAINT delivery_client_fkey FOREIGN KEY (client) REFERENCES "Client"(name))"},
     false,
     "DeliveryReceipt",
     "23503",
     "delivery_client_fkey",
     ""},
    {"check_mid_copy",
     {},
     {R"(ALTER TABLE "ReadReceipt" ADD CONSTRAINT recent CHECK (timestamp >= '2000-01-01 00:00:00+00'))"},
     true,
     "ReadReceipt",
     "23514",
     "recent",
     ""},
    {"not_null_mid_copy",
     {},
     {R"(ALTER TABLE "Channel" ALTER COLUMN key SET NOT NULL)"},
     false,
     "Channel",
     "23502",
     "",
     "key"},
    {"subscription_unique_across_users",
     {},
     {R"(ALTER TABLE "WebPushSubscription" ADD CONSTRAINT one_endpoint UNIQUE (endpoint);
         INSERT INTO "User" (username) VALUES ('mallory');
         INSERT INTO "WebPushSubscription" (created_at, updated_at, "user", endpoint)
           SELECT now(), now(), id, 'https://push.example.com/alice/user/b' FROM "User" WHERE username = 'mallory')"},
     false,
     "WebPushSubscription",
     "23505",
     "one_endpoint",
     ""},
};

class TargetRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(TargetRefusal, EndsWithTheServersErrorAndKeepsWhatWasInserted) {
  const Refusal& k = GetParam();
  const test::ScratchDatabase source_db, target_db;
  const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
  test::seed(cluster(), source_db, users);
  for (const char* sql : k.source_sql) cluster().exec(source_db, sql);
  for (const char* sql : k.target_sql) cluster().exec(target_db, sql);
  const std::string source_before = test::snapshot_database(cluster(), source_db);
  // Starts from the rows target_sql has already put there, such as the existing alice or mallory,
  // so the inserts counted later are added on top of them.
  std::map<std::string, long> expected = row_counts(target_db);

  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  test::Hooks seen;
  test::HookedClient src("source", seen, sc);
  test::HookedClient dst("target", seen, tc);
  // An empty optional means the deadline passed; a value holds the migration's own result, which
  // has to be an error here.
  const auto r = test::run_within(k.reverse ? reverse_migrate_user(src, dst, "alice", "libera")
                                            : migrate_user(src, dst, "alice"));
  ASSERT_TRUE(r.has_value()) << "hung";
  ASSERT_FALSE(*r);
  const Db* db = std::get_if<Db>(&r->error());
  ASSERT_NE(db, nullptr) << describe(r->error());
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::server);
  EXPECT_EQ(db->error.sqlstate(), k.sqlstate) << db->error.describe();
  EXPECT_EQ(db->error.constraint_name(), k.constraint) << db->error.describe();
  EXPECT_EQ(db->error.column_name(), k.column) << db->error.describe();
  EXPECT_EQ(db->error.table_name(), k.table) << db->error.describe();

  ASSERT_FALSE(seen.log.empty());
  const test::Sent& last = seen.log.back();
  // The last entry being the refused insert shows that nothing followed it: no further copying, no
  // clean-up in the target and no delete in the source.
  EXPECT_EQ(last.side, "target");
  ASSERT_TRUE(last.is_insert()) << last.sql;
  EXPECT_EQ(table_of(last.sql), k.table);
  // Stops one short of the end, since the refused insert added no row. Every other target
  // statement counts as one row in the table it names, so a statement that is not a single-row
  // insert would upset the totals.
  for (std::size_t i = 0; i + 1 < seen.log.size(); ++i)
    if (seen.log[i].side == "target") ++expected[table_of(seen.log[i].sql)];
  EXPECT_EQ(row_counts(target_db), expected);
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
  // A refusal by the server ends the migration but not the session.
  EXPECT_TRUE(tc.is_open());
}

// The case's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TargetRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Someone deletes the copied network from the target while its channels are
// being copied: the next channel insert violates the foreign key.
TEST(ConcurrentTargetChange, NetworkDeletedFromTheTargetMidCopy) {
  const test::ScratchDatabase source_db, target_db;
  test::seed(cluster(), source_db, test::standard_user("alice"));
  const std::string source_before = test::snapshot_database(cluster(), source_db);
  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  test::Hooks seen;
  int channels = 0;
  // Runs before a statement is sent. The && chain counts channel inserts on the target alone, so
  // the delete falls between the first channel, already stored, and the second, which then points
  // at a network that is gone.
  seen.before = [&](const test::Sent& s, int) {
    if (s.side == "target" && s.sql.starts_with("INSERT INTO \"Channel\"") && ++channels == 2)
      cluster().exec(target_db, R"(DELETE FROM "Network")");
  };
  test::HookedClient src("source", seen, sc);
  test::HookedClient dst("target", seen, tc);
  const auto r = test::run_within(migrate_user(src, dst, "alice"));
  ASSERT_TRUE(r.has_value()) << "hung";
  ASSERT_FALSE(*r);
  const Db* db = std::get_if<Db>(&r->error());
  ASSERT_NE(db, nullptr) << describe(r->error());
  EXPECT_EQ(db->error.sqlstate(), "23503") << db->error.describe();
  EXPECT_EQ(db->error.constraint_name(), "Channel_network_fkey");
  EXPECT_TRUE(seen.log.back().sql.starts_with("INSERT INTO \"Channel\""));
  // Still 2, so no other channel was tried after the refused one.
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(test::count(cluster(), target_db, R"(SELECT count(*) FROM "User")"), 1);
  // The first channel was stored but went with its network when that was deleted, and the second
  // was refused. The user row does not hang on a network and stays.
  EXPECT_EQ(test::count(cluster(), target_db, R"(SELECT count(*) FROM "Channel")"), 0);
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
}

}  // namespace
}  // namespace brindle::migrate
