// The program's transactions around a library migration, on a real server:
// commits go target first, then source, and a failure says which side it was.
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/faults.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "move/transaction.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::move {
namespace {

using test::cluster;
using test::fail_at_commit;
using test::run;

// Each test starts with two new databases, alice only in the source and carol only in the target,
// so a move meets no clash of usernames. The snapshots take the cluster and a database's name, not
// the two connections under test.
class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    source_db = cluster().create_database();
    target_db = cluster().create_database();
    test::seed(cluster(), source_db, test::standard_user("alice"));
    test::seed(cluster(), target_db, test::standard_user("carol"));
    source.emplace(test::connect(source_db));
    target.emplace(test::connect(target_db));
    // Taken after seeding. A test that then plants a fault takes that side's snapshot again, so
    // that the baseline is the database just before the move.
    source_before = test::snapshot_database(cluster(), source_db);
    target_before = test::snapshot_database(cluster(), target_db);
  }

  // Moves alice inside the program's transactions; the commit's outcome.
  std::expected<void, SideError> move_and_commit() {
    // EXPECT rather than ASSERT: gtest's fatal assertions return void and cannot stand in a
    // function that returns a value. After a failure here the function still goes on to the
    // commit.
    EXPECT_TRUE(run(begin_both(*source, *target, {}, {})));
    const auto moved = run(migrate::migrate_user(*source, *target, "alice"));
    EXPECT_TRUE(moved) << migrate::describe(moved.error());
    return run(commit_target_then_source(*source, *target));
  }

  std::string source_db, target_db, source_before, target_before;
  std::optional<pg::Connection> source, target;
};

TEST_F(Transactions, BothCommitWhenNothingFails) {
  // Read before the move, which deletes alice from the source.
  const std::string alice = test::snapshot_user(cluster(), source_db, "alice");
  ASSERT_TRUE(move_and_commit());
  EXPECT_EQ(test::snapshot_user(cluster(), target_db, "alice"), alice);
  EXPECT_EQ(test::count(cluster(), source_db, R"(SELECT count(*) FROM "User" WHERE username = 'alice')"), 0);
}

// The planted fault lets migrate_user succeed and fails only the commit. The target commits first,
// so the source has not committed yet and can still be undone: alice stays there alone.
TEST_F(Transactions, ATargetCommitFailureRollsBackTheSourceToo) {
  cluster().exec(target_db, fail_at_commit("Channel", "INSERT"));
  target_before = test::snapshot_database(cluster(), target_db);
  const auto committed = move_and_commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().side, "target");
  // P0001 is the code PL/pgSQL gives a RAISE EXCEPTION by default, so the failure is the planted
  // one.
  EXPECT_EQ(committed.error().error.sqlstate(), "P0001");
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
  EXPECT_EQ(test::snapshot_database(cluster(), target_db), target_before);
}

// By the time the source's commit fails, the target's is final. The order thus ends with alice in
// both databases; committing the source first could leave her in neither.
TEST_F(Transactions, ASourceCommitFailureLeavesTheUserInBoth) {
  cluster().exec(source_db, fail_at_commit("User", "DELETE"));
  source_before = test::snapshot_database(cluster(), source_db);
  const std::string alice = test::snapshot_user(cluster(), source_db, "alice");
  const auto committed = move_and_commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().side, "source");
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
  EXPECT_EQ(test::snapshot_user(cluster(), target_db, "alice"), alice);
}

TEST_F(Transactions, RollbackUndoesBothAndACommitAfterAFailureIsRefused) {
  ASSERT_TRUE(run(begin_both(*source, *target, {}, {})));
  ASSERT_TRUE(run(migrate::migrate_user(*source, *target, "alice")));
  run(rollback_both(*source, *target));
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
  EXPECT_EQ(test::snapshot_database(cluster(), target_db), target_before);

  // The server answers the COMMIT of a failed transaction with ROLLBACK.
  ASSERT_TRUE(run(begin(*target, {})));
  // The division by zero leaves the transaction open but failed.
  EXPECT_FALSE(run(target->execute("SELECT 1/0")));
  // PostgreSQL reports no error for such a COMMIT, so the refusal has to come from commit itself,
  // or lost work would pass for saved.
  const auto commit_failed = run(commit(*target));
  ASSERT_FALSE(commit_failed);
  EXPECT_EQ(commit_failed.error().message(), "the transaction had failed; the server rolled it back");
  EXPECT_TRUE(run(target->execute("SELECT 1")));  // the connection is usable again
}

TEST_F(Transactions, AReadOnlySnapshotRefusesWrites) {
  ASSERT_TRUE(run(begin_read_only(*source, {})));
  const auto removed = run(migrate::remove_user(*source, "alice"));
  ASSERT_FALSE(removed);
  // std::get throws if the error holds another alternative, so this also checks that the failure
  // came from the database.
  EXPECT_EQ(std::get<migrate::Db>(removed.error()).error.sqlstate(), "25006");  // read_only_sql_transaction
  run(rollback(*source));
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
}

// The settings hold inside each kind of transaction and leave nothing
// behind in the session (a pooler hands it to someone else next); set for
// the session, they stay.
TEST_F(Transactions, SettingsAreLocalToTheTransactionsTheyBeginWith) {
  // PostgreSQL shows a time in the largest unit that divides it evenly: 1234ms comes back as
  // written, where 1000ms would come back as 1s.
  const Settings settings{.lock_timeout = "1234ms", .statement_timeout = "5678ms"};
  auto shown = [&] {
    auto r = run(source->query_one(
        "SELECT current_setting('lock_timeout') || ' ' || current_setting('statement_timeout') || ' ' || "
        "current_setting('idle_in_transaction_session_timeout') AS s"));
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *(*r)[0].get<std::string>("s") : std::string();
  };
  // The default is 0, the very value expected inside the transactions; 1h makes the change and its
  // undoing visible.
  ASSERT_TRUE(run(source->execute("SET idle_in_transaction_session_timeout = '1h'")));
  const std::string own = shown();
  const std::vector<std::pair<const char*, std::function<bool()>>> begins = {
      {"both", [&] { return run(begin_both(*source, *target, settings, settings)).has_value(); }},
      {"plain", [&] { return run(begin(*source, settings)).has_value(); }},
      {"read only", [&] { return run(begin_read_only(*source, settings)).has_value(); }},
  };
  for (const auto& [name, begin_one] : begins) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(begin_one());
    EXPECT_EQ(shown(), "1234ms 5678ms 0");
    // Only the first case opens a transaction on the target; PostgreSQL merely warns about a
    // ROLLBACK outside one.
    run(rollback_both(*source, *target));
    EXPECT_EQ(shown(), own);
  }
  // No lock timeout given: the session's own stands inside too.
  ASSERT_TRUE(run(begin(*source, Settings{.statement_timeout = "0"})));
  // Keeps the lock timeout, the part before the first space: an own of "0 0 1h" gives "0 0 0"
  // here.
  EXPECT_EQ(shown(), own.substr(0, own.find(' ')) + " 0 0");
  run(rollback(*source));

  ASSERT_TRUE(run(set_for_session(*source, settings)));
  EXPECT_EQ(shown(), "1234ms 5678ms 0");
  // Empty settings must not disturb the session's values, neither inside the transaction nor
  // through its rollback.
  ASSERT_TRUE(run(begin(*source, {})));
  run(rollback(*source));
  EXPECT_EQ(shown(), "1234ms 5678ms 0");
}

}  // namespace
}  // namespace brindle::move
