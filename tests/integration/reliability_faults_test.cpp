// A fault at every statement of both migrations over real connections: a
// failing client decorator for any statement on either side, and a trigger
// on the real target that raises on its k-th insert. After each run the
// error is the injected one, unwrapped; the source is exactly as before; the
// target holds exactly what a clean run had written before that statement.
#include "migrate/operations.hpp"
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/faults.hpp"
#include "support/intercept.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>


namespace brindle::migrate {
namespace {

using test::cluster;

struct Kind {
  const char* name;
  test::MigrationCall call;
};

const Kind forward{"forward", [](pg::Client& s, pg::Client& t) { return migrate_user(s, t, "alice"); }};
// By address: the network without a name, the last of three.
const Kind reverse{"reverse", [](pg::Client& s, pg::Client& t) {
                     return reverse_migrate_user(s, t, "alice", "irc+insecure://irc.example.org:6667");
                   }};

// alice (three networks, every kind of row, network-less subscriptions) and
// bob, whose rows must stay where they are; one clean run of the migration.
struct World {
  test::ScratchDatabase source;
  test::CleanRun clean;
  std::string source_before;

  explicit World(const Kind& kind) {
    const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
    test::seed(cluster(), source, users);
    clean = test::clean_run(source, kind.call);
    source_before = test::snapshot_database(cluster(), source);
  }
};

class FaultAtEveryStatement : public ::testing::TestWithParam<const Kind*> {};

// Statement k fails in the client decorator, on whichever side it goes to.
TEST_P(FaultAtEveryStatement, ClientFault) {
  const Kind& kind = *GetParam();
  const World w(kind);
  const test::CleanRun& clean = w.clean;
  ASSERT_GT(clean.statements(), 15u);
  pg::Connection source = test::connect(w.source);
  for (int k = 1; k <= static_cast<int>(clean.statements()); ++k) {
    SCOPED_TRACE("fault at statement " + std::to_string(k) + " (" + clean.log[k - 1].side +
                 "): " + clean.log[k - 1].sql);
    const test::ScratchDatabase target_db;
    pg::Connection target = test::connect(target_db);
    test::FaultPlan plan{.fail_at = k, .error = pg::Error(pg::ErrorKind::server, "fault " + std::to_string(k))};
    test::FailingClient src(plan, source);
    test::FailingClient dst(plan, target);
    const auto r = test::run_within(kind.call(src, dst));
    ASSERT_TRUE(r.has_value()) << "hung";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), MigrateError(Db{plan.error}));
    EXPECT_EQ(plan.sent, k) << "statements were sent after the failing one";
    EXPECT_EQ(test::snapshot_database(cluster(), w.source), w.source_before);
    EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(k));
  }
}

// The target itself refuses its k-th insert; nothing after it is sent.
TEST_P(FaultAtEveryStatement, ServerRefusesTheKthInsert) {
  const Kind& kind = *GetParam();
  const World w(kind);
  const test::CleanRun& clean = w.clean;
  const std::vector<int> inserts = clean.target_inserts();
  ASSERT_GT(inserts.size(), 5u);
  pg::Connection source = test::connect(w.source);
  for (int i = 1; i <= static_cast<int>(inserts.size()); ++i) {
    const int number = inserts[i - 1];
    SCOPED_TRACE("target insert " + std::to_string(i) + " = statement " + std::to_string(number) + ": " +
                 clean.log[number - 1].sql);
    const test::ScratchDatabase target_db;
    test::install_insert_fault(cluster(), target_db);
    test::arm_insert_fault(cluster(), target_db, i);
    pg::Connection target = test::connect(target_db);
    test::Interception seen;
    test::InterceptingClient src("source", seen, source);
    test::InterceptingClient dst("target", seen, target);
    const auto r = test::run_within(kind.call(src, dst));
    ASSERT_TRUE(r.has_value()) << "hung";
    ASSERT_FALSE(*r);
    const Db* db = std::get_if<Db>(&r->error());
    ASSERT_NE(db, nullptr) << describe(r->error());
    EXPECT_EQ(db->error.kind(), pg::ErrorKind::server);
    EXPECT_EQ(db->error.sqlstate(), test::insert_fault_sqlstate);
    EXPECT_EQ(db->error.message(), test::insert_fault_message(i));
    EXPECT_EQ(static_cast<int>(seen.log.size()), number) << "statements were sent after the refused insert";
    EXPECT_TRUE(target.is_open()) << "a refused statement leaves the connection usable";
    EXPECT_EQ(test::snapshot_database(cluster(), w.source), w.source_before);
    EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(number));
  }
}

INSTANTIATE_TEST_SUITE_P(Migrations, FaultAtEveryStatement, ::testing::Values(&forward, &reverse),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace brindle::migrate
