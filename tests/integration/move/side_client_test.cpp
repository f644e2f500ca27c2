// The program's decorators of a move's connections on a real server: a
// batch through them reaches the connection whole (which sends it in one
// round trip), a failure in it is told to come from its side, and the hook
// before the source's deletion runs before a batch that writes.
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "move/history.hpp"
#include "move/side_client.hpp"

#include <brindle/migrate.hpp>

#include <gtest/gtest.h>

#include <array>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

// Forwards to a connection, recording how each statement reached it: alone,
// or in a batch of how many.
class Recorder final : public pg::Client {
 public:
  explicit Recorder(pg::Connection& inner) : inner_(inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override {
    ++alone;
    co_return co_await inner_.send(op, sql, params);
  }
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override {
    batches.push_back(statements.size());
    co_return co_await inner_.send_batch(statements);
  }
  void clear() {
    alone = 0;
    batches.clear();
  }

  int alone = 0;
  std::vector<std::size_t> batches;

 private:
  pg::Connection& inner_;
};

class SideClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = cluster().create_database();
    test::seed(cluster(), db, test::standard_user("alice"));
    conn.emplace(test::connect(db));
    recorder.emplace(*conn);
  }

  // Alice's digest read through `client`; the recorder says how it arrived.
  migrate::Digest digest_through(pg::Client& client) {
    recorder->clear();
    auto d = run(migrate::read_digest(client, {.username = "alice"}));
    EXPECT_TRUE(d) << d.error().describe();
    return d ? std::move(*d) : migrate::Digest{};
  }

  std::string db;
  std::optional<pg::Connection> conn;
  std::optional<Recorder> recorder;
};

TEST_F(SideClientTest, ABatchOfReadsReachesTheConnectionWholeThroughEveryDecorator) {
  const migrate::Digest bare = digest_through(*recorder);
  ASSERT_EQ(recorder->batches.size(), 1u);
  const std::size_t tables = recorder->batches[0];
  EXPECT_GT(tables, 1u);
  EXPECT_EQ(recorder->alone, 0);

  SideClient side(*recorder);
  const migrate::Digest through_side = digest_through(side);
  EXPECT_EQ(recorder->batches, std::vector<std::size_t>{tables});
  EXPECT_EQ(recorder->alone, 0);
  EXPECT_TRUE(migrate::differing_tables(bare, through_side).empty());

  bool hook_ran = false;
  BeforeSourceDeletion hooked(side, [&]() -> asio::awaitable<std::expected<void, Failure>> {
    hook_ran = true;
    co_return std::expected<void, Failure>{};
  });
  const migrate::Digest through_hook = digest_through(hooked);
  EXPECT_EQ(recorder->batches, std::vector<std::size_t>{tables});
  EXPECT_EQ(recorder->alone, 0);
  EXPECT_TRUE(migrate::differing_tables(bare, through_hook).empty());
  EXPECT_FALSE(hook_ran) << "reads are not the source's deletion";
}

TEST_F(SideClientTest, ABatchsFailureIsToldToComeFromItsSide) {
  pg::Connection other_conn = test::connect(db);
  SideClient side(*recorder), other(other_conn);
  const std::array<pg::Statement, 3> batch = {{{pg::Operation::query_one, "SELECT 1"},
                                               {pg::Operation::query, "SELECT * FROM nowhere"},
                                               {pg::Operation::query, "SELECT * FROM neither"}}};
  recorder->clear();
  auto results = run(side.batch(batch));
  EXPECT_EQ(recorder->batches, std::vector<std::size_t>{3});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().sqlstate(), "42P01");
  // What a caller reports is the batch's first failure.
  EXPECT_TRUE(side.raised(results[1].error()));
  EXPECT_FALSE(other.raised(results[1].error()));
}

TEST_F(SideClientTest, TheHookBeforeTheSourcesDeletionRunsBeforeABatchThatWrites) {
  const std::array<pg::Statement, 2> batch = {
      {{pg::Operation::query_one, "SELECT count(*) AS n FROM \"User\""},
       {pg::Operation::execute, "DELETE FROM \"User\" WHERE username = 'alice'"}}};
  struct Case {
    const char* name;
    bool hook_fails;
  };
  for (const Case k : {Case{"the hook succeeds", false}, Case{"the hook fails", true}}) {
    SCOPED_TRACE(k.name);
    int hook_runs = 0;
    BeforeSourceDeletion hooked(*recorder, [&]() -> asio::awaitable<std::expected<void, Failure>> {
      ++hook_runs;
      if (k.hook_fails)
        co_return std::unexpected(Failure{.step = Step::carrying_history, .side = Side::source});
      co_return std::expected<void, Failure>{};
    });
    ASSERT_TRUE(run(conn->execute("BEGIN")));
    recorder->clear();
    auto results = run(hooked.batch(batch));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(hook_runs, 1);
    if (k.hook_fails) {
      // Nothing of the batch was sent.
      EXPECT_TRUE(recorder->batches.empty());
      for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "the history could not be carried");
      }
      ASSERT_TRUE(hooked.failure());
      EXPECT_EQ(hooked.failure()->step, Step::carrying_history);
    } else {
      EXPECT_EQ(recorder->batches, std::vector<std::size_t>{2});
      ASSERT_TRUE(results[0] && results[1]);
      EXPECT_EQ(results[1]->affected_rows(), 1u);
      EXPECT_FALSE(hooked.failure());
    }
    // Once only: a later write goes straight through.
    EXPECT_TRUE(run(hooked.execute("SELECT 1")));
    EXPECT_EQ(hook_runs, 1);
    ASSERT_TRUE(run(conn->execute("ROLLBACK")));
  }
}

}  // namespace
}  // namespace brindle::move
