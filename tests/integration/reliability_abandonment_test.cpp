// A caller abandons a migration while one of its statements is waiting on
// the server: by racing it against a timer with `||`, by emitting terminal
// cancellation, or by destroying the coroutine with its io_context. It returns
// promptly, sends nothing further, leaks nothing; the connection that had the
// statement in flight reports itself closed, the other one stays usable, and
// the server, asked to cancel the statement, ends its side within a second.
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

#include <brindle/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>

namespace brindle::migrate {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::cluster;

constexpr double slow_seconds = 120;  // a statement the caller does not wait for

const test::MigrationCall forward = [](pg::Client& s, pg::Client& t) { return migrate_user(s, t, "alice"); };

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

enum class Way { race, cancellation_signal };

struct Case {
  const char* name;
  std::string_view side;  // where the statement waits when the caller gives up
  Way way;
};

// A source with alice and bob, and a target; the statement on `side` that
// the migration is abandoned in never finishes on its own: the target's
// first channel insert sleeps, the source's read receipt read waits for a
// lock another session holds.
class Abandonment : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
    test::seed(cluster(), source_db, users);
    clean = test::clean_run(source_db, forward);
    source_before = test::snapshot_database(cluster(), source_db);
    alice_before = test::snapshot_user(cluster(), source_db, "alice");
  }

  // Makes statement `number` wait on `side`; returns its number.
  int stall(std::string_view side) {
    if (side == "target") {
      test::install_slow_inserts(cluster(), target_db, "Channel", slow_seconds);
      return first_statement("target", "INSERT INTO \"Channel\"");
    }
    holder = std::make_unique<test::BlockingSession>(cluster(), source_db);
    holder->exec(R"(BEGIN; LOCK TABLE "ReadReceipt" IN ACCESS EXCLUSIVE MODE)");
    return first_statement("source", "SELECT target, timestamp");
  }

  int first_statement(std::string_view side, std::string_view prefix) const {
    for (std::size_t i = 0; i < clean.log.size(); ++i)
      if (clean.log[i].side == side && clean.log[i].sql.starts_with(prefix)) return static_cast<int>(i + 1);
    throw std::logic_error("no such statement");
  }

  // The server's side of the abandoned statement ends on its own: the
  // statement was cancelled and its connection closed. Then the lock is
  // released, and both databases are checked.
  void settle_and_check(int stalled_pid, int number) {
    const bool gone = test::backend_gone_within(cluster(), stalled_pid, 1s);
    EXPECT_TRUE(gone) << "the abandoned statement's server process is still running";
    if (!gone) test::terminate_backend(cluster(), stalled_pid);
    holder.reset();
    EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before);
    EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(number));
  }

  test::ScratchDatabase source_db;
  test::ScratchDatabase target_db;
  test::CleanRun clean;
  std::string source_before;
  std::string alice_before;
  std::unique_ptr<test::BlockingSession> holder;
};

class AbandonedMidStatement : public Abandonment, public ::testing::WithParamInterface<Case> {};

TEST_P(AbandonedMidStatement, ReturnsPromptlyAndSendsNothingFurther) {
  const Case& c = GetParam();
  const int number = stall(c.side);
  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  pg::Connection& stalled = c.side == "source" ? sc : tc;
  pg::Connection& other = c.side == "source" ? tc : sc;
  const int stalled_pid = stalled.backend_pid();

  test::Hooks seen;
  test::HookedClient src("source", seen, sc);
  test::HookedClient dst("target", seen, tc);
  // Gives up 300 ms after the stalling statement went out.
  auto give_up = [&]() -> asio::awaitable<void> {
    while (static_cast<int>(seen.log.size()) < number) co_await sleep_for(5ms);
    co_await sleep_for(300ms);
  };

  std::optional<std::expected<void, MigrateError>> result;
  bool gave_up = false;
  if (c.way == Way::race) {
    auto raced = [&]() -> asio::awaitable<bool> {
      auto r = co_await (forward(src, dst) || give_up());
      co_return r.index() == 1;
    };
    const auto r = test::run_within(raced());
    ASSERT_TRUE(r.has_value()) << "hung";
    gave_up = *r;
  } else {
    auto& ctx = test::io_context();
    ctx.restart();
    asio::cancellation_signal signal;
    asio::co_spawn(ctx, forward(src, dst),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&](std::exception_ptr, std::expected<void, MigrateError> r) {
                                                  result = std::move(r);
                                                }));
    asio::co_spawn(ctx, give_up(), [&](std::exception_ptr) {
      gave_up = true;
      signal.emit(asio::cancellation_type::terminal);
    });
    ctx.run_for(test::hang_limit);
    ASSERT_TRUE(result.has_value()) << "hung";
    ASSERT_FALSE(*result);
    const Db* db = std::get_if<Db>(&result->error());
    ASSERT_NE(db, nullptr) << describe(result->error());
    EXPECT_EQ(db->error.kind(), pg::ErrorKind::cancelled);
  }
  ASSERT_TRUE(gave_up) << "the migration ended before the caller gave up";

  // Nothing goes out later either.
  test::run(sleep_for(300ms));
  EXPECT_EQ(static_cast<int>(seen.log.size()), number);

  EXPECT_FALSE(stalled.is_open());
  const auto refused = test::run(stalled.query("SELECT 1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), pg::ErrorKind::usage);
  EXPECT_TRUE(other.is_open());
  EXPECT_TRUE(test::run(other.query_one("SELECT 1 AS one")));
  settle_and_check(stalled_pid, number);

  // The connection that stayed open carries a whole new migration.
  if (c.side == "target") {
    const test::ScratchDatabase again;
    pg::Connection fresh = test::connect(again);
    const auto r = test::run_within(migrate_user(sc, fresh, "alice"));
    ASSERT_TRUE(r.has_value() && *r);
    EXPECT_EQ(test::snapshot_user(cluster(), again, "alice"), alice_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AbandonedMidStatement,
                         ::testing::Values(Case{"target_race", "target", Way::race},
                                           Case{"target_signal", "target", Way::cancellation_signal},
                                           Case{"source_race", "source", Way::race},
                                           Case{"source_signal", "source", Way::cancellation_signal}),
                         [](const auto& info) { return std::string(info.param.name); });

// The caller drops the io_context with the migration suspended in it: the
// coroutine frames, both connections (owned by the frame) and their sockets
// go with it.
class DestroyedMidStatement : public Abandonment, public ::testing::WithParamInterface<const char*> {};

TEST_P(DestroyedMidStatement, ReleasesEverything) {
  const std::string_view side = GetParam();
  const int number = stall(side);
  const std::string source_conninfo = cluster().conninfo(source_db);
  const std::string target_conninfo = cluster().conninfo(target_db);
  const std::size_t descriptors = open_descriptors();
  test::Hooks seen;
  int stalled_pid = 0;
  bool finished = false;
  {
    asio::io_context ctx;
    auto task = [&]() -> asio::awaitable<void> {
      auto s = co_await pg::Connection::connect(source_conninfo);
      auto t = co_await pg::Connection::connect(target_conninfo);
      if (!s || !t) throw std::runtime_error("cannot connect");
      stalled_pid = (side == "source" ? *s : *t).backend_pid();
      test::HookedClient src("source", seen, *s);
      test::HookedClient dst("target", seen, *t);
      co_await forward(src, dst);
      finished = true;
    };
    asio::co_spawn(ctx, task(), [](std::exception_ptr) {});
    const auto deadline = std::chrono::steady_clock::now() + test::hang_limit;
    while (static_cast<int>(seen.log.size()) < number && std::chrono::steady_clock::now() < deadline)
      ctx.run_one_for(100ms);
    ctx.run_for(300ms);
  }
  EXPECT_FALSE(finished);
  EXPECT_EQ(static_cast<int>(seen.log.size()), number);
  EXPECT_EQ(open_descriptors(), descriptors);
  ASSERT_NE(stalled_pid, 0);
  settle_and_check(stalled_pid, number);
}

INSTANTIATE_TEST_SUITE_P(Sides, DestroyedMidStatement, ::testing::Values("target", "source"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace brindle::migrate
