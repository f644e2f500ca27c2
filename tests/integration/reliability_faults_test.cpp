// A fault at every statement of both migrations over real connections: a
// failing client decorator for any statement on either side, and a trigger
// on the real target that raises on its k-th insert. After each run the
// error is the injected one, unwrapped; the source is exactly as before; the
// target holds exactly what a clean run had written before that statement,
// and as many rows per table as the inserts before it.
// Through the brindle program, whose transaction leaves both databases as
// they were after every fault.
#include "cli_fixture.hpp"
#include "migrate/operations.hpp"
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/faults.hpp"
#include "support/hooked_client.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace brindle::migrate {
namespace {

using test::cluster;

struct Kind {
  const char* name;
  test::MigrationCall call;
  std::size_t more_statements_than;  // what a clean run of alice's move sends at least
};

const Kind forward{"forward", [](pg::Client& s, pg::Client& t) { return migrate_user(s, t, "alice"); }, 20};
// By address: the network without a name, the last of three.
const Kind reverse{"reverse",
                   [](pg::Client& s, pg::Client& t) {
                     return reverse_migrate_user(s, t, "alice", "irc+insecure://irc.example.org:6667");
                   },
                   15};

// Rows per table that the inserts among the first `n` statements of `log`
// put in, each insert being one row: a count kept apart from the snapshots.
std::map<std::string, long> inserted_by(const test::Log& log, int n) {
  std::map<std::string, long> out;
  for (int i = 0; i < n; ++i) {
    const std::string& sql = log[static_cast<std::size_t>(i)].sql;
    if (!log[static_cast<std::size_t>(i)].is_insert()) continue;
    const auto open = sql.find('"');
    ++out[sql.substr(open + 1, sql.find('"', open + 1) - open - 1)];
  }
  return out;
}

std::map<std::string, long> rows_per_table(std::string_view db) {
  std::map<std::string, long> out;
  for (const char* table :
       {"User", "Network", "Channel", "ReadReceipt", "DeliveryReceipt", "WebPushSubscription"}) {
    const long n = test::count(cluster(), db, "SELECT count(*) FROM \"" + std::string(table) + "\"");
    if (n != 0) out[table] = n;
  }
  return out;
}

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
  ASSERT_GT(clean.statements(), kind.more_statements_than);
  pg::Connection source = test::connect(w.source);
  for (int k = 1; k <= static_cast<int>(clean.statements()); ++k) {
    SCOPED_TRACE("fault at statement " + std::to_string(k) + " (" + clean.log[k - 1].side +
                 "): " + clean.log[k - 1].sql);
    const test::ScratchDatabase target_db;
    pg::Connection target = test::connect(target_db);
    test::Hooks plan{.fail_at = k, .error = pg::Error(pg::ErrorKind::server, "fault " + std::to_string(k))};
    test::HookedClient src("source", plan, source);
    test::HookedClient dst("target", plan, target);
    const auto r = test::run_within(kind.call(src, dst));
    ASSERT_TRUE(r.has_value()) << "hung";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), MigrateError(Db{plan.error}));
    EXPECT_EQ(plan.sent(), k) << "statements were sent after the failing one";
    EXPECT_EQ(test::snapshot_database(cluster(), w.source), w.source_before);
    EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(k));
    EXPECT_EQ(rows_per_table(target_db), inserted_by(clean.log, k - 1));
  }
  std::printf("[ figures  ] %s: %zu client faults injected, one per statement\n", kind.name,
              clean.statements());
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
    test::Hooks seen;
    test::HookedClient src("source", seen, source);
    test::HookedClient dst("target", seen, target);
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
  std::printf("[ figures  ] %s: %zu server-side faults injected, one per insert\n", kind.name,
              inserts.size());
}

INSTANTIATE_TEST_SUITE_P(Migrations, FaultAtEveryStatement, ::testing::Values(&forward, &reverse),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace brindle::migrate

namespace brindle::test {
namespace {

class FaultAtEveryInsertThroughTheProgram : public CliTest {};

TEST_F(FaultAtEveryInsertThroughTheProgram, LeavesBothDatabasesAsTheyWere) {
  const SeedUser users[] = {standard_user("alice"), standard_user("bob")};
  seed(c, src, users);
  seed(c, dst, standard_user("carol"));  // the target is not empty
  install_insert_fault(c, dst);
  const std::string before = both_databases();

  struct Command {
    const char* name;
    const migrate::Kind& kind;
    std::vector<std::string> args;
  };
  const Command commands[] = {
      {"migrate", migrate::forward, {"migrate", source(), target(), "alice"}},
      {"reverse-migrate",
       migrate::reverse,
       {"reverse-migrate", source(), target(), "--keep-network", "irc+insecure://irc.example.org:6667",
        "alice"}},
  };
  for (const Command& command : commands) {
    // The library's own inserts, counted on a clean run; the program sends no others.
    const ScratchDatabase copy = ScratchDatabase::copy_of(src);
    const CleanRun run = clean_run(copy, command.kind.call);
    const std::vector<int> insert_numbers = run.target_inserts();
    // A forward move sends its networks' inserts ahead; one keeping a network, only that one.
    const auto pipelined = run.pipelined_target_inserts(&command.kind == &migrate::forward);
    const std::size_t inserts = insert_numbers.size();
    ASSERT_GT(inserts, 5u);
    ASSERT_EQ(pipelined.size(), inserts);
    for (int k = 1; k <= static_cast<int>(inserts); ++k) {
      // Pipelined (the default), the target is sent nothing but inserts, a
      // run of one table's as one statement, so the failed one is the
      // statement that carried the k-th row the server inserted; one at a
      // time, the library's own report is printed as it is.
      const std::string& sql = pipelined[k - 1].sent->sql;
      const std::size_t quote = sql.find('"') + 1;
      const std::string table = sql.substr(quote, sql.find('"', quote) - quote);
      for (const bool piped : {true, false}) {
        SCOPED_TRACE(std::string(command.name) + (piped ? "" : " --no-pipeline") + ": fault at insert " +
                     std::to_string(k));
        std::vector<std::string> args = command.args;
        if (!piped) args.insert(args.begin() + 1, "--no-pipeline");
        arm_insert_fault(c, dst, k);
        const auto r = brindle(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        const std::string reported = piped ? "target: server error BR001: " + insert_fault_message(k) +
                                                 " (statement " + std::to_string(pipelined[k - 1].statement) +
                                                 " of the pipeline, on " + table + ")"
                                           : "target: server error BR001: " + insert_fault_message(k);
        EXPECT_EQ(r.err, "brindle: \"alice\": " + reported +
                             "\nbrindle: \"alice\": rolled back: neither database changed\n");
        EXPECT_EQ(both_databases(), before);
      }
    }
    std::printf("[ figures  ] the program's %s: %zu server-side faults injected, one per insert\n",
                command.name, inserts);
  }

  // The last statement of both migrations, the source's deletion, refused.
  arm_insert_fault(c, dst, 0);
  c.exec(src, R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
                 BEGIN RAISE EXCEPTION 'deletion refused' USING ERRCODE = 'BR002'; END $$;
                 CREATE TRIGGER refuse BEFORE DELETE ON "User" FOR EACH ROW EXECUTE FUNCTION refuse();)");
  const std::string armed = both_databases();
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    for (const bool pipelined : {true, false}) {
      const Command& command = commands[i];
      SCOPED_TRACE(std::string(command.name) + (pipelined ? "" : " --no-pipeline") +
                   ": the deletion refused");
      std::vector<std::string> args = command.args;
      if (!pipelined) args.insert(args.begin() + 1, "--no-pipeline");
      const auto r = brindle(args);
      EXPECT_EQ(r.exit_code, 1);
      // The library's source reads were answered from one batch read before
      // the pipelines began: the deletion is the first statement of the source's.
      const std::string reported = pipelined ? "source: server error BR002: deletion refused (statement 1"
                                               " of the pipeline, on User)"
                                             : "source: server error BR002: deletion refused";
      EXPECT_EQ(r.err, "brindle: \"alice\": " + reported +
                           "\nbrindle: \"alice\": rolled back: neither database changed\n");
      EXPECT_EQ(both_databases(), armed);
    }
  }
}

}  // namespace
}  // namespace brindle::test
