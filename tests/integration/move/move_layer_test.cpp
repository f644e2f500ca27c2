// Whole moves through brindle::move on the server: progress events that sum
// to the inventory's totals, two moves in one process of which one is
// cancelled, and a cancellation at each phase of a move with the outcome and
// both databases checked.
#include "support/cluster.hpp"
#include "support/process.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"

#include <brindle/move.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

using test::Cluster;

class MoveLayerTest : public ::testing::Test {
 protected:
  Cluster& c = test::cluster();
  std::string src = test::create_full_soju_database(c);
  std::string dst = test::create_full_soju_database(c);

  // A user with networks, channels, receipts, a device certificate and
  // `messages` messages under each of two targets of its first network.
  void seed_user(const std::string& name, int messages = 200) {
    const test::Seeded s = test::seed(c, src, test::standard_user(name));
    test::seed_bulk_history(c, src, s.network_ids[0], {"#" + name, name + "-friend"}, messages);
    test::seed_device_certificates(
        c, src, s.user_id, {{name + "-phone", "\x01\x02" + name, "2026-01-02 03:04:05+00", "192.0.2.1"}});
  }

  Database db(const std::string& name) const { return {c.conninfo(name)}; }

  bool holds(const std::string& database, const std::string& username) {
    return !c.rows(database, R"(SELECT 1 FROM "User" WHERE username = $1)", {username}).empty();
  }
};

// Runs one move on `io`, its completion given `cancel`'s slot; the outcome lands in `out`.
void spawn_move(asio::io_context& io, const Database& source, const Database& target, const std::string& user,
                const MoveOptions& options, ProgressHandler progress, asio::cancellation_signal& cancel,
                std::optional<MoveOutcome>& out) {
  asio::co_spawn(io, move_user(source, target, user, options, std::move(progress)),
                 asio::bind_cancellation_slot(cancel.slot(), [&out](std::exception_ptr e, MoveOutcome r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 }));
}

TEST_F(MoveLayerTest, ProgressEventsSumToTheInventorysTotals) {
  seed_user("alice");
  std::map<std::string, std::int64_t, std::less<>> planned, acknowledged;
  int committing = 0;
  ProgressHandler progress = [&](const ProgressEvent& e) {
    switch (e.kind) {
      case ProgressEvent::Kind::planned:
        for (const TableDigest& t : e.moves->tables) planned[std::string(t.table)] = t.rows;
        break;
      case ProgressEvent::Kind::rows:
        EXPECT_EQ(committing, 0) << "rows after the commits began";
        acknowledged[std::string(e.table)] += e.rows;
        break;
      case ProgressEvent::Kind::committing: ++committing; break;
      case ProgressEvent::Kind::phase: break;  // counted by the progress line's tests
    }
  };
  for (const bool pipeline : {true, false}) {
    SCOPED_TRACE(pipeline ? "pipelined" : "one statement at a time");
    if (!pipeline) {
      c.exec(dst, R"(DELETE FROM "User")");
      c.exec(src, R"(DELETE FROM "User")");
      seed_user("alice");
    }
    planned.clear();
    acknowledged.clear();
    committing = 0;
    const Database source = db(src), target = db(dst);
    const std::string user = "alice";
    MoveOptions options;
    options.pipeline = pipeline;
    const MoveOutcome r = test::run(move_user(source, target, user, options, progress));
    ASSERT_TRUE(r.ok()) << (r.failure && r.failure->error ? r.failure->error->describe() : "");
    EXPECT_EQ(r.state, MoveState::moved);
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(committing, 1);
    ASSERT_TRUE(r.inventory);
    // Every table the move writes, the Message rows among them; each acknowledged once.
    EXPECT_GT(planned["Message"], 0);
    std::int64_t total = 0;
    for (const MovedTable& t : moved_tables()) {
      EXPECT_EQ(acknowledged[std::string(t.label)], r.inventory->moves.rows(t.label)) << t.label;
      EXPECT_EQ(planned[std::string(t.label)], r.inventory->moves.rows(t.label)) << t.label;
      total += acknowledged[std::string(t.label)];
    }
    EXPECT_GT(total, 0);
    for (const auto& [table, rows] : acknowledged) EXPECT_TRUE(planned.contains(table)) << table;
    EXPECT_FALSE(holds(src, "alice"));
    EXPECT_TRUE(holds(dst, "alice"));
  }
}

TEST_F(MoveLayerTest, TwoMovesInOneProcessAreCancelledIndependently) {
  seed_user("alice");
  seed_user("bob");
  const std::string source_before = test::snapshot_user(c, src, "bob");
  const Database source = db(src), target = db(dst);
  asio::io_context io;
  asio::cancellation_signal cancel_alice, cancel_bob;
  std::optional<MoveOutcome> alice, bob;
  const MoveOptions options;
  // Bob's move is cancelled once its first rows have arrived in the target.
  bool cancelled = false;
  ProgressHandler bob_progress = [&](const ProgressEvent& e) {
    if (e.kind != ProgressEvent::Kind::rows || cancelled) return;
    cancelled = true;
    asio::post(io, [&] { cancel_bob.emit(asio::cancellation_type::terminal); });
  };
  spawn_move(io, source, target, "alice", options, {}, cancel_alice, alice);
  spawn_move(io, source, target, "bob", options, bob_progress, cancel_bob, bob);
  io.run();

  ASSERT_TRUE(alice && bob);
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(alice->ok());
  EXPECT_EQ(alice->state, MoveState::moved);
  EXPECT_TRUE(alice->verified);
  EXPECT_EQ(bob->state, MoveState::interrupted);
  EXPECT_FALSE(bob->failure);
  EXPECT_FALSE(holds(src, "alice"));
  EXPECT_TRUE(holds(dst, "alice"));
  EXPECT_EQ(test::snapshot_user(c, src, "bob"), source_before);
  EXPECT_FALSE(holds(dst, "bob"));
  EXPECT_EQ(c.rows(dst, R"(SELECT count(*)::text FROM "Message" m JOIN "MessageTarget" t ON m.target = t.id
                           WHERE t.target IN ('#bob', 'bob-friend'))")[0][0],
            test::Value("0"));
}

TEST_F(MoveLayerTest, ACancellationBeforeTheCommitsChangesNothingAndDuringThemIsHeld) {
  struct Case {
    const char* name;
    // Whether to cancel at this event (nullptr: at once, before anything is read).
    std::function<bool(const ProgressEvent&)> at;
    MoveState state;
  };
  const std::vector<Case> cases = {
      {"before the reads", nullptr, MoveState::interrupted},
      {"mid-copy",
       [](const ProgressEvent& e) { return e.kind == ProgressEvent::Kind::rows && e.table == "Channel"; },
       MoveState::interrupted},
      {"mid-history",
       [](const ProgressEvent& e) { return e.kind == ProgressEvent::Kind::rows && e.table == "Message"; },
       MoveState::interrupted},
      {"during the commits", [](const ProgressEvent& e) { return e.kind == ProgressEvent::Kind::committing; },
       MoveState::moved},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string from = test::create_full_soju_database(c), to = test::create_full_soju_database(c);
    const test::Seeded s = test::seed(c, from, test::standard_user("carol"));
    test::seed_bulk_history(c, from, s.network_ids[0], {"#carol"}, 300);
    const std::string source_before = test::snapshot_database(c, from);
    const std::string target_before = test::snapshot_database(c, to);

    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<MoveOutcome> r;
    bool fired = false;
    ProgressHandler progress = [&](const ProgressEvent& e) {
      if (fired || !k.at || !k.at(e)) return;
      fired = true;
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    };
    const Database source = db(from), target = db(to);
    const MoveOptions options;
    spawn_move(io, source, target, "carol", options, progress, cancel, r);
    if (!k.at) {
      fired = true;
      asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
    io.run();

    ASSERT_TRUE(r);
    EXPECT_TRUE(fired);
    EXPECT_EQ(r->state, k.state);
    if (k.state == MoveState::interrupted) {
      EXPECT_FALSE(r->failure);
      EXPECT_EQ(test::snapshot_database(c, from), source_before);
      EXPECT_EQ(test::snapshot_database(c, to), target_before);
    } else {
      EXPECT_TRUE(r->ok());
      EXPECT_TRUE(r->verified);
      EXPECT_FALSE(holds(from, "carol"));
      EXPECT_TRUE(holds(to, "carol"));
    }
  }
}

// A caller's own Sessions opens every session of a move, a fixture here
// that counts them and can refuse the target: the refusal comes back whole,
// as the target's, and nothing changes.
TEST_F(MoveLayerTest, ACallersSessionsOpenEverySessionOfAMove) {
  class Counted final : public Sessions {
   public:
    int opened = 0;
    std::optional<std::string> refuse;  // a conninfo refused with a made-up error
    asio::awaitable<std::expected<pg::Connection, pg::Error>> open(
        const Database& db, std::chrono::steady_clock::time_point retry_until) override {
      ++opened;
      if (refuse && db.conninfo == *refuse) {
        pg::ErrorFields f;
        f.sqlstate = "28000";
        f.message = "the fixture's pool is empty";
        co_return std::unexpected(pg::Error(pg::ErrorKind::connection, std::move(f)));
      }
      co_return co_await default_sessions().open(db, retry_until);
    }
  } sessions;
  seed_user("alice");
  const std::string before = test::snapshot_database(c, src);
  const Database source = db(src), target = db(dst);
  const std::string user = "alice";
  const MoveOptions options;

  sessions.refuse = target.conninfo;
  const MoveOutcome refused = test::run(move_user(source, target, user, options, {}, sessions));
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.state, MoveState::unchanged);
  EXPECT_EQ(refused.failure->step, Step::connecting);
  EXPECT_EQ(refused.failure->side, Side::target);
  ASSERT_TRUE(refused.failure->error);
  EXPECT_EQ(refused.failure->error->message(), "the fixture's pool is empty");
  EXPECT_EQ(test::snapshot_database(c, src), before);

  sessions.refuse.reset();
  sessions.opened = 0;
  const MoveOutcome moved = test::run(move_user(source, target, user, options, {}, sessions));
  EXPECT_TRUE(moved.ok());
  EXPECT_EQ(sessions.opened, 3);  // the source, the target, and the source's second session for the history
  EXPECT_FALSE(holds(src, "alice"));
}

// The second source session is connected in the background once there are
// rows to carry on it; a caller's
// Sessions that never hands it over (a pool with nothing to spare) holds
// the move up for a bounded time only: without a cancellation the history
// is carried on the first session, verified; a cancellation while the
// move waits for it ends the move at once, unchanged, the connecting
// cancelled.
TEST_F(MoveLayerTest, ASecondSessionNeverHadDelaysAMoveBoundedlyAndIsCancelledWithIt) {
  class Withholding final : public Sessions {
   public:
    int opened = 0;
    bool withheld_cancelled = false;
    asio::awaitable<std::expected<pg::Connection, pg::Error>> open(
        const Database& db, std::chrono::steady_clock::time_point retry_until) override {
      if (++opened != 3) co_return co_await default_sessions().open(db, retry_until);
      // The third, the source's second session: waits until cancelled.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::minutes(5));
      boost::system::error_code ec;
      co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      withheld_cancelled = ec == asio::error::operation_aborted;
      co_return std::unexpected(pg::Error(pg::ErrorKind::connection, "withheld"));
    }
  };
  struct Case {
    const char* name;
    bool cancel;  // when the move starts copying (and so waits for the second session)
    MoveState state;
  };
  for (const Case& k : {Case{"not cancelled", false, MoveState::moved},
                        Case{"cancelled while waiting for it", true, MoveState::interrupted}}) {
    SCOPED_TRACE(k.name);
    c.exec(dst, R"(DELETE FROM "User")");
    c.exec(src, R"(DELETE FROM "User")");
    seed_user("alice", 30);
    const std::string before = test::snapshot_user(c, src, "alice");
    const Database source = db(src), target = db(dst);
    const std::string user = "alice";
    const MoveOptions options;
    Withholding sessions;
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::optional<MoveOutcome> r;
    std::chrono::steady_clock::time_point cancelled_at{}, ended_at{};
    ProgressHandler progress = [&](const ProgressEvent& e) {
      if (!k.cancel || e.kind != ProgressEvent::Kind::phase || e.phase != ProgressEvent::Phase::copying)
        return;
      asio::post(io, [&] {
        cancelled_at = std::chrono::steady_clock::now();
        cancel.emit(asio::cancellation_type::terminal);
      });
    };
    asio::co_spawn(io, move_user(source, target, user, options, progress, sessions),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, MoveOutcome out) {
                     if (e) std::rethrow_exception(e);
                     ended_at = std::chrono::steady_clock::now();
                     r = std::move(out);
                   }));
    io.run();
    ASSERT_TRUE(r);
    EXPECT_EQ(sessions.opened, 3);
    EXPECT_TRUE(sessions.withheld_cancelled);
    EXPECT_EQ(r->state, k.state);
    if (k.cancel) {
      EXPECT_FALSE(r->failure);
      // Not the two seconds the second session may take.
      EXPECT_LT(ended_at - cancelled_at, std::chrono::seconds(1));
      EXPECT_EQ(test::snapshot_user(c, src, "alice"), before);
      EXPECT_FALSE(holds(dst, "alice"));
    } else {
      EXPECT_TRUE(r->verified);
      EXPECT_EQ(test::snapshot_user(c, dst, "alice"), before);
      EXPECT_FALSE(holds(src, "alice"));
    }
  }
}

// plan and remove_user through the layer: what a move would carry and what
// the target holds, counted without writing; a dry run that changes
// nothing; the removal; and a second one that finds no such user.
TEST_F(MoveLayerTest, PlanAndRemoveReportWhatTheyFoundAsData) {
  seed_user("alice", 40);
  const std::string before = test::snapshot_database(c, src);
  const Database source = db(src);
  const std::optional<Database> target = db(dst);
  const std::string user = "alice";
  const PlanOptions plan_options;
  const PlanOutcome planned = test::run(plan(source, target, user, plan_options));
  ASSERT_FALSE(planned.failure);
  ASSERT_TRUE(planned.inventory);
  EXPECT_EQ(planned.inventory->moves.rows("Message"), 80);
  ASSERT_TRUE(planned.target);
  EXPECT_TRUE(planned.target->in_source);
  EXPECT_FALSE(planned.target->in_target);
  EXPECT_TRUE(planned.target->lacking.empty());
  EXPECT_TRUE(planned.target->refusals.empty());

  const RemoveOutcome dry = test::run(remove_user(source, user, true));
  EXPECT_FALSE(dry.failure);
  EXPECT_TRUE(dry.removed);
  ASSERT_TRUE(dry.rows);
  EXPECT_EQ(dry.rows->rows("User"), 1);
  EXPECT_EQ(test::snapshot_database(c, src), before);

  int committing = 0;
  ProgressHandler progress = [&](const ProgressEvent& e) {
    if (e.kind == ProgressEvent::Kind::committing) ++committing;
  };
  const RemoveOutcome removed = test::run(remove_user(source, user, false, progress));
  EXPECT_FALSE(removed.failure);
  EXPECT_TRUE(removed.removed);
  EXPECT_EQ(committing, 1);
  EXPECT_FALSE(holds(src, "alice"));

  const RemoveOutcome again = test::run(remove_user(source, user, false));
  ASSERT_TRUE(again.failure);
  EXPECT_EQ(again.failure->kind, FailureKind::user_not_found);
  EXPECT_FALSE(again.removed);
  const PlanOutcome gone = test::run(plan(source, target, user, plan_options));
  ASSERT_TRUE(gone.failure);
  EXPECT_EQ(gone.failure->kind, FailureKind::user_not_found);
  EXPECT_EQ(gone.failure->side, Side::source);
}

// The second consumer of the layer, examples/move, moves a user whole.
TEST_F(MoveLayerTest, TheExampleRunsAVerifiedMoveWithHistory) {
  seed_user("alice", 50);
  const test::ProcessResult r =
      test::run_process({BRINDLE_EXAMPLE_MOVE_PATH, c.conninfo(src), c.conninfo(dst), "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("alice: moved, verified\n"));
  EXPECT_THAT(r.out, ::testing::HasSubstr("  Message 100\n"));
  EXPECT_THAT(r.err, ::testing::HasSubstr("; committing\n"));
  EXPECT_FALSE(holds(src, "alice"));
  EXPECT_TRUE(holds(dst, "alice"));
}

}  // namespace
}  // namespace brindle::move
