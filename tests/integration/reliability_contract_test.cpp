// A source outside the column contract of the reads, or a value the target's
// type does not know: a wrong type, NULL where none is allowed, a missing
// column, a missing table, an unknown sasl_mechanism label. Each ends the
// forward migration with a clear Db error at the read (or insert) concerned:
// no partial row reaches the target, no later row is attempted, and the
// source is unchanged.
#include "migrate/operations.hpp"
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/hooked_client.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>

namespace brindle::migrate {
namespace {

using test::cluster;

const test::MigrationCall forward = [](pg::Client& s, pg::Client& t) { return migrate_user(s, t, "alice"); };

// The first network of alice in ascending id: the one copied first.
#define FIRST_NETWORK \
  "(SELECT min(n.id) FROM \"Network\" n JOIN \"User\" u ON n.\"user\" = u.id WHERE u.username = 'alice')"

struct Violation {
  const char* name;
  std::vector<const char*> source_sql;  // each run on its own
  pg::ErrorKind kind;
  const char* sqlstate;  // for server errors
  const char* column;    // for decoding errors
  // The statement that fails, or the read whose row cannot be decoded: the
  // `occurrence`-th statement of the clean run that starts with `prefix`.
  const char* prefix;
  int occurrence;
};

const Violation violations[] = {
    {"user_column_of_another_type",
     {R"(ALTER TABLE "User" ALTER COLUMN max_networks TYPE bigint)"},
     pg::ErrorKind::decoding,
     "",
     "max_networks",
     "SELECT username, password",
     1},
    {"user_column_null",
     {R"(ALTER TABLE "User" ALTER COLUMN admin DROP NOT NULL)",
      R"(UPDATE "User" SET admin = NULL WHERE username = 'alice')"},
     pg::ErrorKind::decoding,
     "",
     "admin",
     "SELECT username, password",
     1},
    {"user_column_missing",
     {R"(ALTER TABLE "User" DROP COLUMN nick)"},
     pg::ErrorKind::server,
     "42703",
     "",
     "SELECT username, password",
     1},
    {"network_column_of_another_type",
     {R"(ALTER TABLE "Network" ALTER COLUMN auto_away DROP DEFAULT)",
      R"(ALTER TABLE "Network" ALTER COLUMN auto_away TYPE integer USING auto_away::integer)"},
     pg::ErrorKind::decoding,
     "",
     "auto_away",
     "SELECT n.id",
     1},
    {"network_column_null_in_a_later_network",
     {R"(ALTER TABLE "Network" ALTER COLUMN addr DROP NOT NULL)",
      R"(UPDATE "Network" SET addr = NULL WHERE id = (SELECT max(n.id) FROM "Network" n JOIN "User" u
           ON n."user" = u.id WHERE u.username = 'alice'))"},
     pg::ErrorKind::decoding,
     "",
     "addr",
     "SELECT n.id",
     1},
    {"network_table_missing",
     {R"(ALTER TABLE "Network" RENAME TO "Network_renamed")"},
     pg::ErrorKind::server,
     "42P01",
     "",
     "SELECT n.id",
     1},
    {"channel_column_of_another_type",
     {R"(ALTER TABLE "Channel" ALTER COLUMN relay_detached TYPE bigint)"},
     pg::ErrorKind::decoding,
     "",
     "relay_detached",
     "SELECT name, key",
     1},
    {"channel_column_missing",
     {R"(ALTER TABLE "Channel" DROP COLUMN detach_on)"},
     pg::ErrorKind::server,
     "42703",
     "",
     "SELECT name, key",
     1},
    {"delivery_receipt_column_null",
     {R"(ALTER TABLE "DeliveryReceipt" ALTER COLUMN internal_msgid DROP NOT NULL)",
      "UPDATE \"DeliveryReceipt\" SET internal_msgid = NULL WHERE network = " FIRST_NETWORK},
     pg::ErrorKind::decoding,
     "",
     "internal_msgid",
     "SELECT target, client",
     1},
    {"read_receipt_instant_without_time_zone",
     {R"(ALTER TABLE "ReadReceipt" ALTER COLUMN timestamp TYPE timestamp without time zone)"},
     pg::ErrorKind::decoding,
     "",
     "timestamp",
     "SELECT target, timestamp",
     1},
    {"read_receipt_table_missing",
     {R"(DROP TABLE "ReadReceipt")"},
     pg::ErrorKind::server,
     "42P01",
     "",
     "SELECT target, timestamp",
     1},
    {"subscription_column_of_another_type",
     {R"(ALTER TABLE "WebPushSubscription" ALTER COLUMN endpoint TYPE bytea USING convert_to(endpoint, 'UTF8'))"},
     pg::ErrorKind::decoding,
     "",
     "endpoint",
     "SELECT created_at, updated_at",
     1},
    {"networkless_subscription_column_null",
     {R"(ALTER TABLE "WebPushSubscription" ALTER COLUMN created_at DROP NOT NULL)",
      R"(UPDATE "WebPushSubscription" SET created_at = NULL WHERE network IS NULL)"},
     pg::ErrorKind::decoding,
     "",
     "created_at",
     "SELECT wps.created_at",
     1},
    // The source knows a label the target's enumerated type does not: the
    // target refuses the second network's row.
    {"sasl_label_unknown_to_the_target",
     {"ALTER TYPE sasl_mechanism ADD VALUE 'SCRAM-SHA-256'",
      R"(UPDATE "Network" SET sasl_mechanism = 'SCRAM-SHA-256' WHERE id = (SELECT n.id FROM "Network" n
           JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice' ORDER BY n.id OFFSET 1 LIMIT 1))"},
     pg::ErrorKind::server,
     "22P02",
     "",
     "INSERT INTO \"Network\"",
     2},
};

void PrintTo(const Violation& v, std::ostream* os) { *os << v.name; }

class ContractViolation : public ::testing::TestWithParam<Violation> {};

TEST_P(ContractViolation, EndsWithDbAtItsStepAndWritesNoPartialRow) {
  const Violation& v = GetParam();
  const test::ScratchDatabase source_db, target_db;
  const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
  test::seed(cluster(), source_db, users);
  const test::CleanRun clean = test::clean_run(source_db, forward);
  for (const char* sql : v.source_sql) cluster().exec(source_db, sql);
  const std::string source_before = test::snapshot_database(cluster(), source_db);

  int number = 0;
  for (int seen = 0, i = 0; i < static_cast<int>(clean.log.size()) && number == 0; ++i)
    if (clean.log[i].sql.starts_with(v.prefix) && ++seen == v.occurrence) number = i + 1;
  ASSERT_NE(number, 0) << v.prefix;

  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  test::Hooks seen;
  test::HookedClient src("source", seen, sc);
  test::HookedClient dst("target", seen, tc);
  const auto r = test::run_within(forward(src, dst));
  ASSERT_TRUE(r.has_value()) << "hung";
  ASSERT_FALSE(*r);
  const Db* db = std::get_if<Db>(&r->error());
  ASSERT_NE(db, nullptr) << describe(r->error());
  EXPECT_EQ(db->error.kind(), v.kind) << db->error.describe();
  if (v.kind == pg::ErrorKind::decoding) {
    EXPECT_EQ(db->error.column_name(), v.column) << db->error.describe();
  } else {
    EXPECT_EQ(db->error.sqlstate(), v.sqlstate) << db->error.describe();
  }

  // The failing statement is the last one sent. A read whose row breaks the
  // contract was answered, and no insert followed it; a refused statement
  // wrote nothing.
  EXPECT_EQ(static_cast<int>(seen.log.size()), number);
  const int after = v.kind == pg::ErrorKind::decoding ? number + 1 : number;
  EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(after));
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
  EXPECT_TRUE(sc.is_open());
  EXPECT_TRUE(tc.is_open());
}

INSTANTIATE_TEST_SUITE_P(Cases, ContractViolation, ::testing::ValuesIn(violations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle::migrate
