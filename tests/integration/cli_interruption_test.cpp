// Interruptions at the worst moments: a COMMIT whose answer is lost on either
// side, a COMMIT that never arrives on either side, a second signal while
// committing, a batch stopped by a signal, and a
// batch killed at random moments and run again until done.
#include "cli_fixture.hpp"
#include "support/relay.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

class InterruptionTest : public CliTest {
 protected:
  // A source holding "alice" and an empty target, each a database of its
  // own, with a relay in front of one of them.
  struct Relayed {
    Relayed(InterruptionTest& t, bool on_source)
        : s(t.c.create_database_with_extras()), d(t.c.create_database()), relay(Upstream::of(t.c)) {
      seed(t.c, s, standard_user("alice"));
      alice = snapshot_user(t.c, s, "alice");
      const std::string relayed =
          relay.conninfo(on_source ? s : d) + " password=" + std::string(conninfo_password);
      source = "--source=" + (on_source ? relayed : t.conn(s));
      target = "--target=" + (on_source ? t.conn(d) : relayed);
    }
    std::string s, d;
    std::string alice;  // her snapshot in the source
    Relay relay;
    std::string source, target;  // the options
  };
};

TEST_F(InterruptionTest, ALostCommitAnswerIsFoundOutBeforeAnythingIsSaid) {
  // The relay passes COMMIT on and drops the connection instead of the
  // answer: the commit took effect, and brindle must find that out. Also
  // while the server still runs that COMMIT (a deferred trigger that sleeps,
  // as a synchronous standby would): what it did shows only once it is done,
  // and brindle must wait for that.
  for (const auto& [on_source, slow] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::string(on_source ? "the source's answer lost" : "the target's answer lost") +
                 (slow ? ", a slow COMMIT" : ""));
    Relayed x(*this, on_source);
    if (slow) c.exec(on_source ? x.s : x.d, slow_commit("2", on_source ? "DELETE" : "INSERT"));
    x.relay.cut_after(holds("COMMIT"));

    const auto r = brindle({"migrate", x.source, x.target, "alice"});
    EXPECT_EQ(x.relay.cuts(), 1);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("migrated \"alice\": 3 networks, ")) << r.out;
    EXPECT_EQ(count(c, x.s, R"(SELECT count(*) FROM "User")"), 0);
    EXPECT_EQ(snapshot_user(c, x.d, "alice"), x.alice);

    // The same command again finds the move done.
    const auto again = brindle({"migrate", x.source, x.target, "alice"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with("\"alice\": already moved, nothing to do")) << again.out;
    EXPECT_EQ(snapshot_user(c, x.d, "alice"), x.alice);
  }
}

TEST_F(InterruptionTest, ALostCommitAnswerIsWaitedForAtMostTheLockTimeout) {
  // Waited for at most the lock timeout: then the outcome is said to be not
  // known, and the same command run later finishes the move.
  seed(c, src, standard_user("alice"));
  const std::string alice = snapshot_user(c, src, "alice");
  c.exec(dst, slow_commit("4"));
  Relay relay(Upstream::of(c));
  relay.cut_after(holds("COMMIT"));
  const std::string target =
      "--target=" + relay.conninfo(dst) + " password=" + std::string(conninfo_password);
  const auto r = brindle({"migrate", source(), target, "--lock-timeout", "1", "alice"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("; its session was still running after 1 s (see --lock-timeout)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the target could not be reached to find out whether its commit took effect"),
            std::string::npos)
      << r.err;
  const std::string committing = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dst +
                                 "' AND query = 'COMMIT' AND state = 'active'";
  for (int i = 0; i < 200 && count(c, src, committing) > 0; ++i) std::this_thread::sleep_for(100ms);
  const auto again = brindle({"migrate", source(), target, "alice"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("finished an interrupted move of \"alice\": ")) << again.out;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
  EXPECT_EQ(snapshot_user(c, dst, "alice"), alice);
}

TEST_F(InterruptionTest, ACommitThatNeverArrivedIsFoundOut) {
  // The relay drops COMMIT instead of passing it on and closes the
  // connection: the server rolls that transaction back. brindle must find
  // out which state that left, say it, and the same command then finishes.
  for (const bool on_source : {false, true}) {
    SCOPED_TRACE(on_source ? "the source's COMMIT lost" : "the target's COMMIT lost");
    Relayed x(*this, on_source);
    const std::string& s = x.s;
    const std::string& d = x.d;
    const std::string source_before = snapshot_database(c, s);
    const std::string target_before = snapshot_database(c, d);
    x.relay.drop(holds("COMMIT"));

    const auto r = brindle({"migrate", x.source, x.target, "--json", "alice"});
    EXPECT_EQ(x.relay.drops(), 1);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    const auto result = nlohmann::json::parse(r.out)["results"][0];
    const std::string error = result["error"];
    if (on_source) {
      // The target committed; the source still holds the user: in both, the target's copy whole.
      EXPECT_EQ(result["state"], "in_both");
      EXPECT_TRUE(
          error.starts_with("the target committed, but committing the source failed: connection "
                            "error: "))
          << error;
      EXPECT_TRUE(error.ends_with("; checked afterwards: the source still holds the user")) << error;
      EXPECT_NE(r.err.find("\"alice\" now exists in both databases: the target holds a complete copy"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(snapshot_database(c, s), source_before);
      EXPECT_EQ(snapshot_user(c, d, "alice"), x.alice);
    } else {
      EXPECT_EQ(result["state"], "rolled_back");
      EXPECT_TRUE(error.starts_with("committing the target failed: connection error: ")) << error;
      EXPECT_TRUE(error.ends_with("; checked afterwards: the target does not hold the user")) << error;
      EXPECT_NE(r.err.find("\"alice\": rolled back: neither database changed\n"), std::string::npos) << r.err;
      EXPECT_EQ(snapshot_database(c, s), source_before);
      EXPECT_EQ(snapshot_database(c, d), target_before);
    }

    if (on_source) {
      // Finishing the move, the source's COMMIT is lost again: first it never
      // arrives (still in both), then its answer is lost (found finished).
      x.relay.drop(holds("COMMIT"));
      const auto dropped = brindle({"migrate", x.source, x.target, "alice"});
      EXPECT_EQ(dropped.exit_code, 1);
      EXPECT_NE(dropped.err.find("\"alice\": finishing the move: committing the source failed: connection "
                                 "error: "),
                std::string::npos)
          << dropped.err;
      EXPECT_NE(dropped.err.find("; checked afterwards: the source still holds the user\n"),
                std::string::npos)
          << dropped.err;
      EXPECT_EQ(snapshot_database(c, s), source_before);
      x.relay.cut_after(holds("COMMIT"));
    }

    // The same command again: the move is finished (or made), once.
    const auto again = brindle({"migrate", x.source, x.target, "alice"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(again.out.starts_with(on_source ? "finished an interrupted move of \"alice\": "
                                                : "migrated \"alice\": 3 networks, "))
        << again.out;
    EXPECT_EQ(x.relay.drops(), on_source ? 2 : 1);
    EXPECT_EQ(x.relay.cuts(), on_source ? 1 : 0);
    EXPECT_EQ(count(c, s, R"(SELECT count(*) FROM "User")"), 0);
    EXPECT_EQ(snapshot_user(c, d, "alice"), x.alice);
  }
}

TEST_F(InterruptionTest, ASecondSignalWhileCommittingExitsAtOnceSayingSo) {
  seed(c, src, standard_user("alice"));
  const std::string alice = snapshot_user(c, src, "alice");
  c.exec(dst, slow_commit("4"));
  Child child = start({"migrate", source(), target(), "alice"});
  child.read_for(1500ms);  // the copy takes a fraction of that; the target's COMMIT sleeps
  child.signal(SIGINT);
  child.read_for(300ms);
  child.signal(SIGINT);
  const ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(r.err,
            "brindle: \"alice\": SIGINT again: stopped while committing; the outcome is not known: run the "
            "same command again to find out and finish\n");
  // The target's backend still finishes the COMMIT on its own; once it has,
  // the command run again finds the user in both and finishes the move.
  const std::string committing = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dst +
                                 "' AND query = 'COMMIT' AND state = 'active'";
  for (int i = 0; i < 200 && count(c, src, committing) > 0; ++i) std::this_thread::sleep_for(100ms);
  const auto again = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
  EXPECT_EQ(snapshot_user(c, dst, "alice"), alice);
}

TEST_F(InterruptionTest, ABatchStopsStartingUsersOnTheFirstSignal) {
  std::vector<SeedUser> users;
  std::vector<std::string> args = {"migrate", source(), target(), "--json", "--jobs", "2"};
  for (int i = 0; i < 20; ++i) {
    users.push_back(standard_user("u" + std::to_string(i)));
    args.push_back("u" + std::to_string(i));
  }
  seed(c, src, users);
  c.exec(dst, slow_inserts("Channel", "0.02"));
  Child child = start(args);
  child.read_for(1000ms);
  child.signal(SIGTERM);
  const ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_code, 143) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  long moved = 0, interrupted = 0, not_started = 0;
  for (const auto& u : j["results"]) {
    const std::string state = u["state"];
    if (state == "moved") ++moved;
    if (state == "interrupted") ++interrupted;
    if (u["error"].is_string() && std::string(u["error"]).starts_with("not started")) ++not_started;
    EXPECT_TRUE(state == "moved" || state == "interrupted") << u.dump();
  }
  EXPECT_EQ(moved + interrupted, 20);
  EXPECT_GT(not_started, 0);
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User")"), moved);
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 20 - moved);
}

TEST_F(InterruptionTest, ABatchKilledAtRandomMomentsConvergesWhenRunAgain) {
  constexpr int user_count = 30;
  constexpr int kills = 8;
  std::vector<SeedUser> users;
  std::vector<std::string> args = {"migrate", source(), target(), "--jobs", "4"};
  for (int i = 0; i < user_count; ++i) {
    users.push_back(standard_user("k" + std::to_string(i)));
    args.push_back("k" + std::to_string(i));
  }
  seed(c, src, users);
  std::vector<std::string> originals;
  for (int i = 0; i < user_count; ++i) originals.push_back(snapshot_user(c, src, "k" + std::to_string(i)));
  c.exec(dst, slow_inserts("Channel", "0.02"));

  const unsigned seed_value = std::random_device{}();
  std::mt19937 random(seed_value);
  std::uniform_int_distribution<int> delay_ms(20, 1200);
  int killed = 0;
  for (int round = 0; round < kills; ++round) {
    Child child = start(args);
    child.read_for(std::chrono::milliseconds(delay_ms(random)));
    child.signal(SIGKILL);
    const ProcessResult r = child.wait();
    if (r.signal == SIGKILL) {
      ++killed;
    } else {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
  const auto done = brindle(args);
  std::printf("batch killed %d times (seed %u), then run to the end\n", killed, seed_value);
  ASSERT_EQ(done.exit_code, 0) << "seed " << seed_value << "\n" << done.err;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User")"), user_count);
  for (int i = 0; i < user_count; ++i)
    EXPECT_EQ(snapshot_user(c, dst, "k" + std::to_string(i)), originals[i]) << "seed " << seed_value;
}

}  // namespace
}  // namespace brindle::test
