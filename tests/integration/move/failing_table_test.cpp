// The table of a failed statement, known from the statement that was sent:
// for a fault at each table of the catalogue, on either side, pipelined or
// one statement at a time, the move's failure names that table.
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/faults.hpp"
#include "support/hooked_client.hpp"
#include "support/run.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "migrate/tables.hpp"
#include "move/side_client.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
using test::Cluster;

class FailingTableTest : public ::testing::Test {
 protected:
  Cluster& c = test::cluster();
  std::string src = c.create_database_with_extras();
  std::string dst = c.create_database();

  void SetUp() override { test::seed(c, src, test::standard_user("alice")); }

  // The library's forward migration of alice, run cleanly on a copy of the source.
  test::CleanRun clean() const {
    const test::ScratchDatabase copy = test::ScratchDatabase::copy_of(src);
    return test::clean_run(copy,
                           [](pg::Client& s, pg::Client& t) { return migrate::migrate_user(s, t, "alice"); });
  }

  // Statement number (from 1) of the first statement of the clean run that is `sql`.
  static int first(const test::CleanRun& run, std::string_view sql) {
    for (std::size_t i = 0; i < run.log.size(); ++i)
      if (run.log[i].sql == sql) return static_cast<int>(i + 1);
    return 0;
  }
};

// A fault the server raises on the k-th insert into the target, through the
// whole move: pipelined, the failure surfaces at a later statement or when
// the pipeline ends, and still names the insert's table.
TEST_F(FailingTableTest, AServerFaultAtEachTablesInsertNamesItsTableInBothModes) {
  const test::CleanRun run = clean();
  const std::vector<int> inserts = run.target_inserts();
  const std::vector<test::CleanRun::PipelinedInsert> pipelined = run.pipelined_target_inserts(true);
  test::install_insert_fault(c, dst);
  for (const tables::Table* table : tables::all) {
    for (const bool pipeline : {true, false}) {
      SCOPED_TRACE(std::string(table->label) + (pipeline ? ", pipelined" : ", one at a time"));
      // Which insert, counted as the trigger counts them (in the order the
      // server runs them), is the table's first.
      int k = 0;
      for (std::size_t i = 0; i < inserts.size() && k == 0; ++i) {
        const std::string& sql =
            pipeline ? pipelined.at(i).sent->sql : run.log.at(static_cast<std::size_t>(inserts[i] - 1)).sql;
        if (sql == table->insert_sql) k = static_cast<int>(i + 1);
      }
      ASSERT_NE(k, 0) << "alice has no row in " << table->label;
      test::arm_insert_fault(c, dst, k);
      MoveOptions options;
      options.pipeline = pipeline;
      const MoveOutcome r = test::run(move_user({c.conninfo(src)}, {c.conninfo(dst)}, "alice", options));
      EXPECT_EQ(r.state, MoveState::rolled_back);
      ASSERT_TRUE(r.failure && r.failure->error);
      EXPECT_EQ(r.failure->error->message(), test::insert_fault_message(k));
      EXPECT_EQ(r.failure->side, Side::target);
      EXPECT_EQ(r.failure->table, table->name);
      // Pipelined, the error came back later, naming the statement by its position.
      EXPECT_EQ(r.failure->error->fields().statement_position != 0, pipeline);
    }
  }
  test::arm_insert_fault(c, dst, 0);

  // The source's side: its deletion of the user, the library's last statement.
  c.exec(src, R"(CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$
                 BEGIN RAISE EXCEPTION 'deletion refused' USING ERRCODE = 'BR002'; END $$;
                 CREATE TRIGGER refuse BEFORE DELETE ON "User" FOR EACH ROW EXECUTE FUNCTION refuse();)");
  for (const bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "the deletion, pipelined" : "the deletion, one at a time");
    MoveOptions options;
    options.pipeline = pipeline;
    const MoveOutcome r = test::run(move_user({c.conninfo(src)}, {c.conninfo(dst)}, "alice", options));
    EXPECT_EQ(r.state, MoveState::rolled_back);
    ASSERT_TRUE(r.failure && r.failure->error);
    EXPECT_EQ(r.failure->error->sqlstate(), "BR002");
    EXPECT_EQ(r.failure->side, Side::source);
    EXPECT_EQ(r.failure->table, tables::user.name);
  }
}

// The faulting client fails statement k before it reaches the server: each
// table's read from the source and insert into the target, inside a
// pipeline or not. The decorator that sent it names the table.
TEST_F(FailingTableTest, AClientFaultAtEachTablesStatementsIsNamedByTheDecoratorThatSentIt) {
  const test::CleanRun run = clean();
  pg::Connection source = test::connect(src);
  pg::Connection target = test::connect(dst);
  for (const tables::Table* table : tables::all) {
    for (const std::string_view sql : {table->read_sql, table->insert_sql}) {
      const int k = first(run, sql);
      ASSERT_NE(k, 0) << sql;
      const std::string& side = run.log.at(static_cast<std::size_t>(k - 1)).side;
      for (const bool pipeline : {true, false}) {
        SCOPED_TRACE(std::string(table->label) + ": " + side + " statement " + std::to_string(k) +
                     (pipeline ? ", pipelined" : ", one at a time"));
        ASSERT_TRUE(test::run(source.execute("BEGIN")));
        ASSERT_TRUE(test::run(target.execute("BEGIN")));
        if (pipeline) {
          ASSERT_TRUE(source.begin_pipeline());
          ASSERT_TRUE(target.begin_pipeline());
        }
        test::Hooks hooks{.fail_at = k};
        test::HookedClient hooked_source("source", hooks, source), hooked_target("target", hooks, target);
        SideClient source_side(hooked_source), target_side(hooked_target);
        const auto moved = test::run(migrate::migrate_user(source_side, target_side, "alice"));
        ASSERT_FALSE(moved);
        const auto* db = std::get_if<migrate::Db>(&moved.error());
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->error, hooks.error);
        const SideClient& raiser = side == "source" ? source_side : target_side;
        const SideClient& other = side == "source" ? target_side : source_side;
        EXPECT_TRUE(raiser.raised(db->error));
        EXPECT_FALSE(other.raised(db->error));
        EXPECT_EQ(raiser.failed_table(), table->name);
        if (pipeline) {
          (void)test::run(source.end_pipeline());
          (void)test::run(target.end_pipeline());
        }
        ASSERT_TRUE(test::run(source.execute("ROLLBACK")));
        ASSERT_TRUE(test::run(target.execute("ROLLBACK")));
      }
    }
  }
}

}  // namespace
}  // namespace brindle::move
