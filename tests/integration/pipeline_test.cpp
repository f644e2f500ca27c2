// Pipelined sending against a real server: deferred statements, failures
// reported with their position, large pipelines, broken backends, batches
// of reads, and what is left on the server session.
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brindle::pg {
namespace {

using namespace std::chrono_literals;
using test::cluster;
using test::run;

constexpr std::string_view insert_sql = "INSERT INTO piped (id, name) VALUES ($1, $2)";

class Pipeline : public ::testing::Test {
 protected:
  std::string db = cluster().create_empty_database();
  Connection c = test::connect(db);

  void SetUp() override {
    cluster().exec(db, "CREATE TABLE piped (id int4 PRIMARY KEY, name text NOT NULL)");
  }
  // An int4 read on a connection of its own.
  std::int32_t scalar(std::string_view sql) {
    auto r = run(test::connect(db).query_one(sql));
    if (!r) throw std::runtime_error(r.error().describe());
    return *(*r)[0].at<std::int32_t>(0);
  }
  std::int32_t count() { return scalar("SELECT count(*)::int4 FROM piped"); }
  // Queues `n` inserts of ids from 1; the one numbered `bad` repeats id 1.
  asio::awaitable<std::expected<void, Error>> insert_rows(int n, int bad = 0) {
    for (int i = 1; i <= n; ++i) {
      const std::int32_t id = i == bad ? 1 : i;
      const std::string name = "row " + std::to_string(i);
      const std::array params{param(id), param(std::string_view(name))};
      auto r = co_await c.execute(insert_sql, params);
      if (!r) co_return std::unexpected(std::move(r.error()));
      EXPECT_EQ(*r, 0u);  // a queued statement reports no rows
    }
    co_return std::expected<void, Error>{};
  }
  std::int32_t prepared_statements(Connection& on) {
    auto r = run(on.query_one("SELECT count(*)::int4 AS n FROM pg_prepared_statements"));
    if (!r) throw std::runtime_error(r.error().describe());
    return *(*r)[0].get<std::int32_t>("n");
  }
};

TEST_F(Pipeline, QueuedStatementsAreSeenByTheNextReadAndCommitted) {
  for (const bool parse_once : {true, false}) {
    SCOPED_TRACE(parse_once ? "parse once" : "parse every statement");
    cluster().exec(db, "TRUNCATE piped");
    ASSERT_TRUE(run(c.execute("BEGIN")));
    ASSERT_TRUE(c.begin_pipeline({.parse_once = parse_once}));
    EXPECT_TRUE(c.in_pipeline());
    ASSERT_TRUE(run(insert_rows(500)));
    // A read waits for everything queued before it, in the same transaction.
    auto seen = run(c.query_one("SELECT count(*)::int4 AS n, max(name) AS top FROM piped"));
    ASSERT_TRUE(seen) << seen.error().describe();
    EXPECT_EQ((*seen)[0].get<std::int32_t>("n"), 500);
    EXPECT_EQ((*seen)[0].get<std::string>("top"), "row 99");
    // Other texts between runs of one text, and a row-count promise checked.
    ASSERT_TRUE(run(c.execute("UPDATE piped SET name = name || '!' WHERE id <= $1",
                              std::array{param(std::int32_t{10})})));
    const std::array more{param(std::int32_t{501}), param("last")};
    ASSERT_TRUE(run(c.execute(insert_sql, more)));
    auto two = run(c.query_one("SELECT id FROM piped WHERE id IN (1, 2)"));
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().kind(), ErrorKind::row_count);
    auto commit = run(c.query("COMMIT"));
    ASSERT_TRUE(commit) << commit.error().describe();
    EXPECT_EQ(commit->command_tag(), "COMMIT");
    auto ended = run(c.end_pipeline());
    ASSERT_TRUE(ended) << ended.error().describe();
    EXPECT_FALSE(c.in_pipeline());
    EXPECT_EQ(count(), 501);
    EXPECT_EQ(scalar("SELECT count(*)::int4 FROM piped WHERE name LIKE '%!'"), 10);
    // Nothing is left on the session, and it sends one statement at a time again.
    EXPECT_EQ(prepared_statements(c), 0);
  }
}

TEST_F(Pipeline, AFailureDeepInsideIsReportedWholeWithItsPositionAndNothingAfterSucceeds) {
  ASSERT_TRUE(run(c.execute("BEGIN")));
  ASSERT_TRUE(c.begin_pipeline());
  // Statement 7,500 of 10,000 repeats a key. The ones after it are queued
  // (their calls complete before the server has answered) or refused.
  auto queued = run(insert_rows(10'000, 7'500));
  auto read = run(c.query("SELECT id FROM piped"));
  ASSERT_FALSE(read);
  const Error& e = read.error();
  EXPECT_EQ(e.kind(), ErrorKind::server);
  EXPECT_EQ(e.sqlstate(), "23505");
  EXPECT_EQ(e.constraint_name(), "piped_pkey");
  EXPECT_EQ(e.table_name(), "piped");
  EXPECT_EQ(e.detail(), "Key (id)=(1) already exists.");
  EXPECT_EQ(e.fields().statement_position, 7'500u);
  EXPECT_EQ(e.fields().statement, insert_sql);
  EXPECT_TRUE(e.describe().ends_with(" (statement 7500 of the pipeline)")) << e.describe();
  EXPECT_TRUE(e.describe("piped").ends_with(" (statement 7500 of the pipeline, on piped)"))
      << e.describe("piped");
  if (!queued) {
    EXPECT_EQ(queued.error(), e);  // found out while writing: the same error
  }
  // Every later call fails the same way, COMMIT included, and so does the end.
  auto later = run(c.execute(insert_sql, std::array{param(std::int32_t{20'000}), param("late")}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), e);
  auto commit = run(c.query("COMMIT"));
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error(), e);
  auto ended = run(c.end_pipeline());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), e);
  // The connection carries on outside the pipeline; the transaction is lost.
  ASSERT_TRUE(run(c.execute("ROLLBACK")));
  EXPECT_EQ(count(), 0);
}

TEST_F(Pipeline, ACommitAnsweredWithRollbackIsAFailure) {
  // The transaction failed before the pipeline began, so the pipeline itself
  // sees no error until the COMMIT, which the server answers with ROLLBACK.
  ASSERT_TRUE(run(c.execute("BEGIN")));
  ASSERT_TRUE(run(c.execute(insert_sql, std::array{param(std::int32_t{1}), param("a")})));
  ASSERT_FALSE(run(c.query("SELECT 1/0")));
  ASSERT_TRUE(c.begin_pipeline());
  ASSERT_TRUE(run(c.execute("COMMIT")));
  auto ended = run(c.end_pipeline());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::server);
  EXPECT_NE(ended.error().message().find("rolled it back"), std::string_view::npos);
  EXPECT_EQ(ended.error().fields().statement_position, 1u);
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(run(c.query("SELECT 1")));
}

TEST_F(Pipeline, LargerThanTheSocketBuffersInBothDirections) {
  // Each statement sends 1 MiB and its answer brings 1 MiB back: 64 MiB each
  // way, far beyond the socket buffers, so writing without reading would
  // leave both sides waiting on each other.
  const std::string blob(1 << 20, 'x');
  ASSERT_TRUE(run(c.execute("BEGIN")));
  ASSERT_TRUE(c.begin_pipeline());
  auto sent = test::run_within([&]() -> asio::awaitable<std::expected<void, Error>> {
    const std::array params{param(std::string_view(blob))};
    for (int i = 0; i < 64; ++i) {
      auto r = co_await c.execute("SELECT $1::text AS echo", params);
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
    auto last = co_await c.query_one("SELECT length($1::text) AS n", params);
    if (!last) co_return std::unexpected(std::move(last.error()));
    EXPECT_EQ((*last)[0].get<std::int32_t>("n"), 1 << 20);
    co_return co_await c.end_pipeline();
  }());
  ASSERT_TRUE(sent.has_value()) << "the pipeline hung";
  ASSERT_TRUE(*sent) << sent->error().describe();
  EXPECT_TRUE(run(c.execute("COMMIT")));
}

TEST_F(Pipeline, ABackendTerminatedWithAnswersPendingBreaksTheConnection) {
  const int pid = c.backend_pid();
  ASSERT_TRUE(run(c.execute("BEGIN")));
  ASSERT_TRUE(c.begin_pipeline());
  ASSERT_TRUE(run(insert_rows(200)));
  // The statements are queued (and partly written); the server ends the
  // backend before the pipeline's answers have been read.
  cluster().exec(db, "SELECT pg_terminate_backend($1::int4, 5000)", {std::to_string(pid)});
  auto read = test::run_within(c.query("SELECT count(*) FROM piped"));
  ASSERT_TRUE(read.has_value()) << "the pipeline hung";
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().kind(), ErrorKind::connection) << read->error().describe();
  EXPECT_FALSE(c.is_open());
  EXPECT_FALSE(c.in_pipeline());
  auto ended = run(c.end_pipeline());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), ErrorKind::connection);
  EXPECT_EQ(count(), 0);
}

TEST_F(Pipeline, CancellingAWaitingCallClosesTheConnection) {
  ASSERT_TRUE(c.begin_pipeline());
  ASSERT_TRUE(run(c.execute("SELECT pg_sleep(10)")));
  std::optional<std::expected<Result, Error>> got;
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto reader = [&]() -> asio::awaitable<void> { got = co_await c.query("SELECT 1"); };
    co_await (reader() || timer.async_wait(asio::use_awaitable));
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::cancelled);
  EXPECT_FALSE(c.is_open());
  EXPECT_EQ(run(c.execute("SELECT 1")).error().kind(), ErrorKind::usage);
}

TEST_F(Pipeline, ClosingWhileACallWaitsCancelsIt) {
  ASSERT_TRUE(c.begin_pipeline());
  ASSERT_TRUE(run(c.execute("SELECT pg_sleep(10)")));
  std::optional<std::expected<Result, Error>> got;
  const auto start = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto reader = [&]() -> asio::awaitable<void> { got = co_await c.query("SELECT 1"); };
    auto closer = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
      co_await timer.async_wait(asio::use_awaitable);
      c.close();
    };
    co_await (reader() && closer());
  }());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::cancelled);
  EXPECT_FALSE(c.is_open());
  EXPECT_FALSE(c.in_pipeline());
  EXPECT_EQ(run(c.end_pipeline()).error().kind(), ErrorKind::usage);
}

// Inside a transaction that it does not end, a pipeline whose last call
// waited for everything ends without a round trip; outside one, or with
// statements still queued, a sync ends it, and what ran is committed or
// reported as before.
TEST_F(Pipeline, EndingInsideATransactionNeedsNoRoundTripOnceEverythingWasAnswered) {
  test::Relay relay(test::Upstream::of(cluster()));
  struct Case {
    const char* name;
    bool transaction;
    bool queued_after_read;  // inserts queued after the last read
    int bad;                 // the insert numbered so repeats id 1
    std::uint64_t ending;    // round trips of end_pipeline()
  };
  const std::array cases{
      Case{"inside a transaction, everything answered", true, false, 0, 0},
      Case{"inside a transaction, inserts queued after the read", true, true, 0, 1},
      Case{"inside a transaction, a failure queued after the read", true, true, 12, 1},
      Case{"outside a transaction", false, false, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cluster().exec(db, "TRUNCATE piped");
    Connection p = run(Connection::connect(relay.conninfo(db))).value();
    if (k.transaction) ASSERT_TRUE(run(p.execute("BEGIN")));
    ASSERT_TRUE(p.begin_pipeline({.inside_transaction = true}));
    for (int i = 1; i <= 10; ++i) {
      const std::array params{param(std::int32_t{i}), param("row")};
      ASSERT_TRUE(run(p.execute(insert_sql, params)));
    }
    auto seen = run(p.query_one("SELECT count(*)::int4 AS n FROM piped"));
    ASSERT_TRUE(seen) << seen.error().describe();
    EXPECT_EQ((*seen)[0].get<std::int32_t>("n"), 10);
    if (k.queued_after_read) {
      for (int i = 11; i <= 20; ++i) {
        const std::array params{param(std::int32_t{i == k.bad ? 1 : i}), param("row")};
        ASSERT_TRUE(run(p.execute(insert_sql, params)));
      }
    }
    const std::uint64_t before = relay.round_trips();
    auto ended = run(p.end_pipeline());
    EXPECT_EQ(relay.round_trips() - before, k.ending);
    EXPECT_FALSE(p.in_pipeline());
    if (k.bad != 0) {
      ASSERT_FALSE(ended);
      EXPECT_EQ(ended.error().sqlstate(), "23505");
      // Counted from the pipeline's start: the read is statement 11.
      EXPECT_EQ(ended.error().fields().statement_position, static_cast<std::uint64_t>(k.bad + 1));
      ASSERT_TRUE(run(p.execute("ROLLBACK")));
      EXPECT_EQ(count(), 0);
      continue;
    }
    ASSERT_TRUE(ended) << ended.error().describe();
    // The session goes on as usual: its transaction holds what ran, and commits it.
    if (k.transaction) {
      EXPECT_EQ(count(), 0);
      auto more = run(p.query_one("SELECT count(*)::int4 AS n FROM piped"));
      ASSERT_TRUE(more) << more.error().describe();
      auto commit = run(p.query("COMMIT"));
      ASSERT_TRUE(commit) << commit.error().describe();
    }
    EXPECT_EQ(count(), k.queued_after_read ? 20 : 10);
  }
}

TEST_F(Pipeline, RefusalsOfTheMode) {
  EXPECT_EQ(run(c.end_pipeline()).error().kind(), ErrorKind::usage);  // not in one
  ASSERT_TRUE(c.begin_pipeline());
  EXPECT_EQ(c.begin_pipeline().error().kind(), ErrorKind::usage);  // already in one
  EXPECT_TRUE(run(c.end_pipeline()));
  c.close();
  EXPECT_EQ(c.begin_pipeline().error().kind(), ErrorKind::usage);
  EXPECT_FALSE(c.in_pipeline());
}

TEST_F(Pipeline, BatchesOfReadsAreAnsweredEachOnItsOwn) {
  cluster().exec(db, "INSERT INTO piped VALUES (1, 'one'), (2, 'two')");
  const std::array one{param(std::int32_t{1})};
  const std::array<Statement, 4> reads{{
      {Operation::query_one, "SELECT name FROM piped WHERE id = $1", one},
      {Operation::query, "SELECT 1/0"},
      {Operation::query_opt, "SELECT name FROM piped"},  // two rows: a row-count error
      {Operation::query, "SELECT id FROM piped ORDER BY id"},
  }};
  auto check = [&](std::vector<std::expected<Result, Error>> got) {
    ASSERT_EQ(got.size(), reads.size());
    ASSERT_TRUE(got[0]) << got[0].error().describe();
    EXPECT_EQ((*got[0])[0].get<std::string>("name"), "one");
    ASSERT_FALSE(got[1]);
    EXPECT_EQ(got[1].error().sqlstate(), "22012");
    ASSERT_FALSE(got[2]);
    EXPECT_EQ(got[2].error().kind(), ErrorKind::row_count);
    ASSERT_TRUE(got[3]) << got[3].error().describe();
    EXPECT_EQ(got[3]->size(), 2u);
  };
  // Outside a transaction one failure leaves the others alone.
  check(run(c.batch(reads)));
  EXPECT_FALSE(c.in_pipeline());
  // The same through the one-at-a-time default of other clients.
  struct Forwarding final : Client {
    Connection* inner;
    int sent = 0;
    asio::awaitable<std::expected<Result, Error>> send(Operation op, std::string_view sql,
                                                       Params params) override {
      ++sent;
      co_return co_await inner->send(op, sql, params);
    }
  } forwarding;
  forwarding.inner = &c;
  check(run(forwarding.batch(reads)));
  EXPECT_EQ(forwarding.sent, 4);
  // Inside a pipeline a batch waits for what was queued before it.
  ASSERT_TRUE(c.begin_pipeline());
  ASSERT_TRUE(run(c.execute(insert_sql, std::array{param(std::int32_t{3}), param("three")})));
  const std::array<Statement, 2> after{{
      {Operation::query_one, "SELECT count(*)::int4 AS n FROM piped"},
      {Operation::query_one, "SELECT name FROM piped WHERE id = 3"},
  }};
  auto got = run(c.batch(after));
  ASSERT_TRUE(got[0]) << got[0].error().describe();
  EXPECT_EQ((*got[0])[0].get<std::int32_t>("n"), 3);
  ASSERT_TRUE(got[1]) << got[1].error().describe();
  EXPECT_EQ((*got[1])[0].get<std::string>("name"), "three");
  EXPECT_TRUE(run(c.end_pipeline()));
}

}  // namespace
}  // namespace brindle::pg
