// Moves that were interrupted converge when the same command runs again;
// nothing waits for ever (connecting, locks, an idle source transaction);
// signals stop a move cleanly or let its commits finish; many jobs against a
// connection limit slow down instead of failing.
#include "cli_fixture.hpp"
#include "support/blocking_session.hpp"
#include "support/relay.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

// An interrupted move leaves the target's user with the source's creation
// time; separately seeded copies get the time they were seeded.
void same_creation_time(Cluster& c, const std::string& from, const std::string& to, const std::string& user) {
  // The time travels as text that carries its zone offset, so the cast back to timestamptz gives
  // the same instant. Both copies must be seeded first: at() throws when the source has no such
  // user.
  const Rows t = c.rows(from, R"(SELECT created_at::text FROM "User" WHERE username = $1)", {user});
  c.exec(to, R"(UPDATE "User" SET created_at = $1::timestamptz WHERE username = $2)", {t.at(0).at(0), user});
}

// The cases are the four combinations that matter on a second run: the user in both databases
// (equal or differing), in the target alone, and in neither. Each gets a fresh pair of databases,
// so one case's deletion cannot decide the next.
TEST_F(CliTest, RunningTheSameCommandAgainConverges) {
  struct Case {
    const char* name;
    bool in_source;
    bool in_target;
    const char* change_target;  // makes the target's copy differ
    int code;
    const char* out;  // stdout starts with this
    const char* err;  // stderr contains this
    // Tells a finished move from a refused one on the source side: 0 after the equal case, because
    // the rerun deleted the source's copy, and 1 after the differing case, where it had to stay.
    long users_in_source_after;
  };
  // An empty out or err matches whatever was printed, since starts_with("") is true and find("")
  // returns 0. The differing case changes a key and no row count, so its message shows 12 rows on
  // both sides: the difference lies in the contents.
  const std::vector<Case> cases = {
      {"both, equal: the move is finished", true, true, nullptr, 0,
       "finished an interrupted move of \"alice\": the target's copy equals the source's (3 networks, ", "",
       0},
      {"both, differing: refused", true, true, R"(UPDATE "Channel" SET key = 'changed' WHERE name = '#oftc')",
       5, "",
       "brindle: \"alice\": the target already holds this user, and its copy differs from the source's in "
       "\"Channel\" (12 rows in the source, 12 in the target)\n"
       "brindle: \"alice\": user \"alice\" exists in both databases and the copies differ: nothing was "
       "changed; compare them before removing either\n",
       1},
      {"target only: nothing to do", false, true, nullptr, 0,
       "\"alice\": already moved, nothing to do (the target holds the user, the source does not)\n", "", 0},
      {"neither: not found", false, false, nullptr, 3, "", "user \"alice\" not found", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string s = c.create_database_with_extras();
    const std::string d = c.create_database();
    if (k.in_source) seed(c, s, standard_user("alice"));
    if (k.in_target) seed(c, d, standard_user("alice"));
    // This comes before change_target, so the creation time is not a second difference beside the
    // one the case makes.
    if (k.in_source && k.in_target) same_creation_time(c, s, d, "alice");
    if (k.change_target != nullptr) c.exec(d, k.change_target);
    // Taken after change_target, so that the altered copy is the state the refused run must leave
    // behind.
    const std::string target_before = snapshot_database(c, d);
    const std::string original = k.in_target ? snapshot_user(c, d, "alice") : "";

    const auto r = brindle({"migrate", "--source=" + conn(s), "--target=" + conn(d), "alice"});
    EXPECT_EQ(r.exit_code, k.code) << r.err;
    EXPECT_TRUE(without_done_in(r.out).starts_with(k.out)) << r.out;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    EXPECT_EQ(count(c, s, R"(SELECT count(*) FROM "User")"), k.users_in_source_after);
    EXPECT_EQ(snapshot_database(c, d), target_before);  // the target is never written
    if (k.in_target) {
      EXPECT_EQ(snapshot_user(c, d, "alice"), original);
    }
  }
}

TEST_F(CliTest, ABatchReRunReportsEachUsersOutcome) {
  // One user for each outcome: alice in both databases, bob in the source alone, carol in the
  // target alone.
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  seed(c, dst, std::vector<SeedUser>{standard_user("alice"), standard_user("carol")});
  same_creation_time(c, src, dst, "alice");
  const auto r = brindle({"migrate", source(), target(), "--json", "--jobs", "2", "alice", "bob", "carol"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  // Keyed by name, so the comparison does not depend on which of the two jobs finishes first.
  std::map<std::string, std::string> states;
  for (const auto& u : j["results"]) states[u["username"]] = u["state"];
  EXPECT_EQ(states, (std::map<std::string, std::string>{
                        {"alice", "finished"}, {"bob", "moved"}, {"carol", "already_moved"}}));
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
  // Alice and carol were there before the run; bob is the one row it adds.
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User")"), 3);
}

TEST_F(CliTest, ALockedSourceRowIsWaitedForBoundedly) {
  seed(c, src, standard_user("alice"));
  const std::string before = both_databases();
  BlockingSession lock(c, src);
  // The BEGIN keeps the row lock after the statement ends. It lasts until the ROLLBACK below,
  // which runs once brindle has returned, so a wait without a bound would hang the test.
  lock.exec(R"(BEGIN; SELECT 1 FROM "User" WHERE username = 'alice' FOR UPDATE)");
  const auto r = brindle({"migrate", source(), target(), "--lock-timeout", "1", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("brindle: \"alice\": source: server error 55P03: ")) << r.err;
  EXPECT_NE(r.err.find("; waited 1 s for a lock another session holds (see --lock-timeout)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("rolled back: neither database changed"), std::string::npos) << r.err;
  lock.exec("ROLLBACK");
  EXPECT_EQ(both_databases(), before);
}

TEST_F(CliTest, AnIdleInTransactionTimeoutOnTheSourceDoesNotEndALongMove) {
  seed(c, src, standard_user("alice"));
  const std::string alice = snapshot_user(c, src, "alice");
  // A database setting reaches the sessions opened after it, so brindle's connections start with
  // the one-second limit. The slow inserts on the target then keep the source's transaction
  // waiting for longer than that.
  c.exec(src, "ALTER DATABASE " + src + " SET idle_in_transaction_session_timeout = '1s'");
  c.exec(dst, slow_inserts("Channel", "0.2"));  // eleven channels: over two seconds of writing
  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(snapshot_user(c, dst, "alice"), alice);
}

TEST_F(CliTest, ASilentServerIsGivenUpOn) {
  seed(c, src, standard_user("alice"));
  const std::string before = both_databases();
  // The source is real and seeded while the target is this server, so the error must name the
  // target and the source must stay as it was.
  SilentServer silent;
  const std::string silent_target = "--target=host=127.0.0.1 port=" + std::to_string(silent.port()) +
                                    " dbname=x password=" + std::string(conninfo_password);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;  // PGCONNECT_TIMEOUT
    const char* says;
  };
  // The flag asks for 1 s, the variable and the connection string for 2 s. The number in the
  // message therefore shows that the case's own setting was used.
  const std::vector<Case> cases = {
      {"--connect-timeout",
       {"migrate", source(), silent_target, "--connect-timeout", "1", "alice"},
       std::nullopt,
       "connection error: connecting timed out after 1 s"},
      {"PGCONNECT_TIMEOUT",
       {"migrate", source(), silent_target, "alice"},
       "2",
       "connection error: connecting timed out after 2 s"},
      {"connect_timeout in the string",
       {"migrate", source(), silent_target + " connect_timeout=2", "alice"},
       std::nullopt,
       "connection error: connecting timed out after 2 s"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ProcessOptions o;
    // Named in every case, without a value in two of them, so that a setting from the environment
    // the tests run in does not choose the timeout.
    o.env.push_back({"PGCONNECT_TIMEOUT", k.env});
    const auto r = brindle(k.args, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("brindle: \"alice\": cannot connect to the target (")) << r.err;
    EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    EXPECT_EQ(both_databases(), before);
  }
}

TEST_F(CliTest, ASignalBeforeTheCommitsRollsBothBack) {
  seed(c, src, standard_user("alice"));
  c.exec(dst, slow_inserts("Channel", "0.3"));
  const std::string before = both_databases();
  // The exit codes are 128 plus the signal's number: SIGINT is 2, SIGTERM 15 and SIGHUP 1, which
  // gives 130, 143 and 129. One seeding serves the three runs because each must leave both
  // databases unchanged.
  for (const auto& [signal, code, name] : std::vector<std::tuple<int, int, std::string>>{
           {SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    // The pause of 0.3 s per channel insert keeps the copy going beyond one second, so the signal
    // arrives before the commits.
    const auto r = signalled(start({"migrate", source(), target(), "alice"}), signal, 1000ms);
    EXPECT_EQ(r.exit_code, code) << r.err;
    EXPECT_EQ(r.err, "brindle: \"alice\": interrupted by " + name +
                         " before the commits\nbrindle: \"alice\": interrupted: nothing was changed\n");
    EXPECT_EQ(both_databases(), before);
  }
}

TEST_F(CliTest, ASignalDuringTheCommitsLetsThemFinishAndSaysSo) {
  seed(c, src, standard_user("alice"));
  const std::string alice = snapshot_user(c, src, "alice");
  c.exec(dst, slow_commit("3"));
  // The signal is sent 1.5 s after the start, inside the 3 s that the target's commit is made to
  // take. Changing either number can move the signal out of the commit and test something else.
  const auto r = signalled(start({"migrate", source(), target(), "alice"}), SIGINT, 1500ms);
  // The exit code still reports the signal although the move succeeded, so the checks below look
  // at the result line and at both databases.
  EXPECT_EQ(r.exit_code, 130) << r.err;
  EXPECT_TRUE(r.out.starts_with("migrated \"alice\": 3 networks, ")) << r.out;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
  EXPECT_EQ(snapshot_user(c, dst, "alice"), alice);
}

TEST_F(CliTest, ManyMoreJobsThanConnectionsSlowDownInsteadOfFailing) {
  std::vector<SeedUser> users;
  std::vector<std::string> args = {"migrate", "--jobs", "500"};
  for (int i = 0; i < 24; ++i) {
    users.push_back(standard_user("user" + std::to_string(i)));
    args.push_back("user" + std::to_string(i));
  }
  seed(c, src, users);
  // A role allowed four sessions at a time, whichever database they are on.
  const std::string role = "mover_" + std::to_string(::getpid());
  // PostgreSQL does not hold superusers to a role's connection limit, so the moves run as an
  // ordinary role. That role needs the grants below, on sequences too, because taking a new id
  // from one requires a right of its own.
  c.exec(src, "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 4");
  for (const auto& db : {src, dst})
    c.exec(db, "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + role + ";" +
                   "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + role);
  args.push_back("--source=" + conn(src) + " user=" + role);
  args.push_back("--target=" + conn(dst) + " user=" + role);
  args.push_back("--connect-timeout");
  args.push_back("60");
  const auto r = brindle(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("summary: 24 users, 24 migrated, 0 failed"), std::string::npos) << r.out;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User")"), 24);
  // A role cannot be dropped while it holds privileges in some database, and DROP OWNED clears
  // those of the database it runs in. Hence one call on each side before DROP ROLE.
  c.exec(src, "DROP OWNED BY " + role);
  c.exec(dst, "DROP OWNED BY " + role);
  c.exec(src, "DROP ROLE " + role);

  // The run above accepted --jobs 500; the help is where the cap is stated.
  const auto help = brindle({"migrate", "--help"});
  EXPECT_NE(help.out.find("at most 32"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace brindle::test
