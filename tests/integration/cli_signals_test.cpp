// Signals outside a move's copy: while connecting to a server that never
// answers, during `plan`, and before and during `remove-user`'s COMMIT; and
// what a signal leaves running on the server: nothing, since each session it
// gives up mid-statement is cancelled.
#include "cli_fixture.hpp"
#include "support/blocking_session.hpp"
#include "support/faults.hpp"
#include "support/relay.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

class SignalTest : public CliTest {
 protected:
  // Reads the child's output until `holds` is true; false after 30 s.
  static bool read_until(Child& child, const std::function<bool()>& holds) {
    for (int i = 0; i < 300 && !holds(); ++i) child.read_for(100ms);
    return holds();
  }

  // The sessions on `db` that wait for a lock.
  std::set<std::string> lock_waiters(const std::string& db) {
    std::set<std::string> pids;
    for (const auto& row : c.rows(db,
                                  "SELECT pid::text FROM pg_stat_activity WHERE datname = $1 AND "
                                  "wait_event_type = 'Lock'",
                                  {db}))
      pids.insert(*row.at(0));
    return pids;
  }
  // Reads the child's output until a session on `db` other than those of
  // `before` waits for a lock; that session's pid, or "" after 30 s.
  std::string new_lock_waiter(Child& child, const std::string& db, const std::set<std::string>& before = {}) {
    std::string pid;
    read_until(child, [&] {
      for (const std::string& p : lock_waiters(db))
        if (!before.contains(p)) pid = p;
      return !pid.empty();
    });
    return pid;
  }

  // Whether a session on `db` runs a COMMIT.
  bool committing(const std::string& db) {
    return count(c, db,
                 "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db +
                     "' AND query = 'COMMIT' AND state = 'active'") > 0;
  }

  std::string db_option() const { return "--db=" + conn(src); }

  static std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(SignalTest, ASignalWhileConnectingStopsAtOnce) {
  seed(c, src, standard_user("alice"));
  const std::string before = both_databases();
  SilentServer silent;
  const std::string nowhere = silent.conninfo() + " password=" + std::string(conninfo_password);
  const std::vector<std::string> wait_long = {"--connect-timeout", "300"};
  const std::string moved =
      "brindle: \"alice\": interrupted by {} before the commits\n"
      "brindle: \"alice\": interrupted: nothing was changed\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int signal;
    std::string err;  // {} stands for the signal's name; lines in any order
  };
  const std::vector<Case> cases = {
      {"migrate, silent target", {"migrate", source(), "--target=" + nowhere, "alice"}, SIGINT, moved},
      {"migrate, silent source", {"migrate", "--source=" + nowhere, target(), "alice"}, SIGHUP, moved},
      {"a batch",
       {"migrate", source(), "--target=" + nowhere, "--jobs", "2", "alice", "bob"},
       SIGTERM,
       moved + "brindle: \"bob\": interrupted by {} before the commits\n"
               "brindle: \"bob\": interrupted: nothing was changed\n"},
      {"plan",
       {"plan", "--source=" + nowhere, "alice"},
       SIGTERM,
       "brindle: interrupted by {}: nothing was changed\n"},
      {"plan, silent target",
       {"plan", source(), "--target=" + nowhere, "alice"},
       SIGHUP,
       "brindle: interrupted by {}: nothing was changed\n"},
      {"remove-user",
       {"remove-user", "--db=" + nowhere, "alice"},
       SIGINT,
       "brindle: interrupted by {}: nothing was changed\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> args = k.args;
    args.insert(args.begin() + 1, wait_long.begin(), wait_long.end());
    const int accepted = silent.accepted();
    Child child = start(args);
    ASSERT_TRUE(read_until(child, [&] { return silent.accepted() > accepted; }));
    child.read_for(200ms);  // well inside the connect timeout
    child.signal(k.signal);
    const ProcessResult r = child.wait();
    EXPECT_EQ(r.exit_code, 128 + k.signal) << r.err;
    std::string err = k.err;
    const std::string name = k.signal == SIGINT ? "SIGINT" : k.signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    for (auto at = err.find("{}"); at != std::string::npos; at = err.find("{}")) err.replace(at, 2, name);
    EXPECT_EQ(sorted_lines(r.err), sorted_lines(err));
    EXPECT_EQ(both_databases(), before);
  }
}

TEST_F(SignalTest, PlanStopsOnEachSignal) {
  seed(c, src, standard_user("alice"));
  BlockingSession lock(c, src);
  lock.exec(R"(BEGIN; LOCK TABLE "Network" IN ACCESS EXCLUSIVE MODE)");
  for (const auto& [signal, name] : std::vector<std::pair<int, std::string>>{
           {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(name + (json ? " --json" : ""));
      std::vector<std::string> args = {"plan", source(), "alice"};
      if (json) args.push_back("--json");
      Child child = start(args);
      const std::string waiter = new_lock_waiter(child, src);
      ASSERT_NE(waiter, "");
      child.signal(signal);
      const ProcessResult r = child.wait();
      EXPECT_EQ(r.exit_code, 128 + signal);
      // Its statement was cancelled, though the lock it waited for is still held.
      EXPECT_TRUE(backend_gone_within(c, std::stoi(waiter), 1s));
      EXPECT_EQ(r.err, "brindle: interrupted by " + name + ": nothing was changed\n");
      if (json) {
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["exit_code"], 128 + signal);
        EXPECT_EQ(j["error"], "interrupted by " + name + ": nothing was changed");
      } else {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

TEST_F(SignalTest, RemoveUserBeforeItsCommitRollsBack) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  const std::string before = snapshot_database(c, src);
  BlockingSession lock(c, src);
  lock.exec(R"(BEGIN; SELECT 1 FROM "User" WHERE username = 'alice' FOR UPDATE)");
  Child child = start({"remove-user", db_option(), "alice"});
  const std::string deleting = new_lock_waiter(child, src);  // its DELETE
  ASSERT_NE(deleting, "");
  child.signal(SIGTERM);
  const ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_code, 143);
  EXPECT_EQ(r.err, "brindle: interrupted by SIGTERM: nothing was changed\n");
  EXPECT_EQ(r.out, "");
  // The DELETE was cancelled, the lock it waited for still held; nothing committed it.
  EXPECT_TRUE(backend_gone_within(c, std::stoi(deleting), 1s));
  lock.exec("ROLLBACK");
  EXPECT_EQ(snapshot_database(c, src), before);
}

// Pipelined inserts queued behind one that takes 3 s: the target's session
// is cancelled, so a re-run does not wait on it.
TEST_F(SignalTest, AMoveStoppedWhileTheTargetWorksLeavesNothingRunningThere) {
  seed(c, src, standard_user("alice"));
  c.exec(dst, slow_inserts("Channel", "3"));
  const std::string before = both_databases();
  const std::string running =
      "SELECT pid::text FROM pg_stat_activity WHERE datname = $1 AND state = 'active' "
      "AND pid <> pg_backend_pid() AND query LIKE 'INSERT INTO \"Channel\"%'";
  Child child = start({"migrate", source(), target(), "alice"});
  std::string pid;
  read_until(child, [&] {
    const Rows r = c.rows(dst, running, {dst});
    if (!r.empty()) pid = *r[0][0];
    return !pid.empty();
  });
  ASSERT_NE(pid, "") << "the target's insert never ran";
  child.signal(SIGTERM);
  const ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_code, 143) << r.err;
  EXPECT_TRUE(backend_gone_within(c, std::stoi(pid), 1s)) << "the target still runs the move's inserts";
  EXPECT_EQ(both_databases(), before);
}

// Without a transaction nothing can be rolled back: a signal lets the move
// run to its end, exits with the signal's code and says why.
TEST_F(SignalTest, AMoveWithoutATransactionRunsToItsEndAndSaysWhy) {
  seed(c, src, standard_user("alice"));
  c.exec(dst, slow_inserts("Channel", "0.1"));
  const std::string running = "SELECT count(*) FROM pg_stat_activity WHERE datname = '" + dst +
                              "' AND state = 'active' AND query LIKE 'INSERT INTO \"Channel\"%'";
  Child child = start({"migrate", "--no-transaction", source(), target(), "alice"});
  ASSERT_TRUE(read_until(child, [&] { return count(c, dst, running) > 0; }));
  child.signal(SIGINT);
  const ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_EQ(r.err,
            "brindle: \"alice\": interrupted by SIGINT without a transaction, where nothing can be rolled "
            "back: the move ran to its end\n");
  EXPECT_TRUE(r.out.starts_with("migrated \"alice\": ")) << r.out;
  EXPECT_EQ(snapshot_user(c, src, "alice"), "no user 'alice'\n");
}

TEST_F(SignalTest, RemoveUserDuringItsCommitFinishesAndSaysSo) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  c.exec(src, slow_commit("3", "DELETE"));

  // One signal: the COMMIT finishes, the removal is reported, the exit is the signal's.
  Child once = start({"remove-user", db_option(), "--json", "alice"});
  ASSERT_TRUE(read_until(once, [&] { return committing(src); }));
  once.signal(SIGINT);
  const ProcessResult r = once.wait();
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(r.err, "brindle: SIGINT while committing: the removal was let finish\n");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["exit_code"], 130);
  EXPECT_EQ(j["rows"]["Network"], 3);
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User" WHERE username = 'alice')"), 0);

  // Two signals: it exits at once, saying the outcome is not known; run
  // again once the server finished the COMMIT, it finds the user gone.
  Child twice = start({"remove-user", db_option(), "bob"});
  ASSERT_TRUE(read_until(twice, [&] { return committing(src); }));
  twice.signal(SIGHUP);
  twice.read_for(200ms);
  twice.signal(SIGINT);
  const ProcessResult t = twice.wait();
  EXPECT_EQ(t.exit_code, 129);
  EXPECT_EQ(
      t.err,
      "brindle: \"bob\": SIGINT again: stopped while committing; the outcome is not known: run the same "
      "command again to find out and finish\n");
  EXPECT_TRUE(read_until(twice, [&] { return !committing(src); }));
  const auto again = brindle({"remove-user", db_option(), "bob"});
  EXPECT_EQ(again.exit_code, 3) << again.err;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
}

TEST_F(SignalTest, RemoveUserFindsOutWhatALostCommitDid) {
  // The COMMIT ran and its answer was lost (also while the server is still
  // running it), or it never arrived: brindle asks the database again, once
  // the old session has ended, before saying anything.
  for (const auto& [arrived, slow] :
       {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
    SCOPED_TRACE(!arrived ? "COMMIT never arrived" : slow ? "answer lost, slow COMMIT" : "answer lost");
    const std::string db = c.create_database_with_extras();
    seed(c, db, standard_user("alice"));
    if (slow) c.exec(db, slow_commit("2", "DELETE"));
    const std::string before = snapshot_database(c, db);
    Relay relay(Upstream::of(c));
    if (arrived)
      relay.cut_after(holds("COMMIT"));
    else
      relay.drop(holds("COMMIT"));
    const auto r =
        brindle({"remove-user", "--db=" + relay.conninfo(db) + " password=" + std::string(conninfo_password),
                 "alice"});
    EXPECT_EQ(relay.cuts() + relay.drops(), 1);
    if (arrived) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(r.out.starts_with("removed user \"alice\" from ")) << r.out;
      EXPECT_EQ(count(c, db, R"(SELECT count(*) FROM "User")"), 0);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_TRUE(r.err.starts_with("brindle: committing failed: connection error: ")) << r.err;
      EXPECT_TRUE(r.err.ends_with("; checked afterwards: the user is still there; nothing was removed\n"))
          << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(snapshot_database(c, db), before);
    }
  }
}

}  // namespace
}  // namespace brindle::test
