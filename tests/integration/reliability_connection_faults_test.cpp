// Real connection faults in the middle of a forward migration: the backend of
// either side terminated, the server of either side stopped, a statement
// timeout, a lock wait. Each ends promptly with Db carrying a connection or
// server error; the source is unchanged and the target holds what a clean run
// had written before the statement that failed; nothing is sent after it.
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

#include <cstdio>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace brindle::migrate {
namespace {

using namespace std::chrono_literals;
using test::cluster;

// Long enough that a statement which is not interrupted fails the test by
// running into the hang limit below.
constexpr double slow_seconds = 120;
constexpr auto limit = 60s;

const test::MigrationCall forward = [](pg::Client& s, pg::Client& t) { return migrate_user(s, t, "alice"); };

const std::vector<test::SeedUser>& users() {
  static const std::vector<test::SeedUser> u = {test::standard_user("alice"), test::standard_user("bob")};
  return u;
}

// The number (from 1) of the first statement of the clean run that went to
// `side` and starts with `prefix`.
int first_statement(const test::CleanRun& clean, std::string_view side, std::string_view prefix) {
  for (std::size_t i = 0; i < clean.log.size(); ++i)
    if (clean.log[i].side == side && clean.log[i].sql.starts_with(prefix)) return static_cast<int>(i + 1);
  throw std::logic_error("no such statement: " + std::string(prefix));
}

const Db* db_error(const std::expected<void, MigrateError>& r) {
  return r ? nullptr : std::get_if<Db>(&r.error());
}

// Runs `action` on a thread of its own `after` the statement numbered `at`
// was handed on, while the migration waits for that statement.
class Later {
 public:
  void at(const test::Sent&, int number, int wanted, std::function<void()> action) {
    if (number != wanted) return;
    thread_ = std::thread([a = std::move(action)] {
      std::this_thread::sleep_for(300ms);
      a();
    });
  }
  ~Later() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Runs the forward migration and does `action` 300 ms after statement
// `number` went out; the migration must end at that statement with a
// connection error.
void expect_cut_off(pg::Connection& sc, pg::Connection& tc, int number, std::function<void()> action) {
  test::Hooks seen;
  std::optional<std::expected<void, MigrateError>> r;
  {
    Later later;
    seen.before = [&](const test::Sent& s, int n) { later.at(s, n, number, action); };
    test::HookedClient src("source", seen, sc);
    test::HookedClient dst("target", seen, tc);
    r = test::run_within(forward(src, dst), limit);
  }
  ASSERT_TRUE(r.has_value()) << "hung";
  const Db* db = db_error(*r);
  ASSERT_NE(db, nullptr) << (*r ? "succeeded" : describe(r->error()));
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::connection) << db->error.describe();
  EXPECT_EQ(static_cast<int>(seen.log.size()), number);
}

class ConnectionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    test::seed(cluster(), source_db, users());
    clean = test::clean_run(source_db, forward);
    source_before = test::snapshot_database(cluster(), source_db);
  }

  void expect_source_unchanged() { EXPECT_EQ(test::snapshot_database(cluster(), source_db), source_before); }

  test::ScratchDatabase source_db;
  test::CleanRun clean;
  std::string source_before;
};

// Before statement k is handed on, the backend it goes to is terminated.
TEST_F(ConnectionFaults, BackendTerminatedBeforeEveryStatement) {
  for (int k = 1; k <= static_cast<int>(clean.statements()); ++k) {
    SCOPED_TRACE("statement " + std::to_string(k) + " (" + clean.log[k - 1].side +
                 "): " + clean.log[k - 1].sql);
    const test::ScratchDatabase target_db;
    pg::Connection sc = test::connect(source_db);
    pg::Connection tc = test::connect(target_db);
    std::string killed;
    test::Hooks seen;
    seen.before = [&](const test::Sent& s, int n) {
      if (n != k) return;
      killed = s.side;
      test::terminate_backend(cluster(), (s.side == "source" ? sc : tc).backend_pid());
    };
    test::HookedClient src("source", seen, sc);
    test::HookedClient dst("target", seen, tc);
    const auto r = test::run_within(forward(src, dst), limit);
    ASSERT_TRUE(r.has_value()) << "hung";
    const Db* db = db_error(*r);
    ASSERT_NE(db, nullptr) << (*r ? "succeeded" : describe(r->error()));
    EXPECT_EQ(db->error.kind(), pg::ErrorKind::connection) << db->error.describe();
    EXPECT_EQ(static_cast<int>(seen.log.size()), k) << "statements were sent after the broken one";

    pg::Connection& broken = killed == "source" ? sc : tc;
    pg::Connection& other = killed == "source" ? tc : sc;
    EXPECT_FALSE(broken.is_open());
    const auto again = test::run(broken.query("SELECT 1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), pg::ErrorKind::connection);
    EXPECT_TRUE(test::run(other.query_one("SELECT 1 AS one"))) << "the other side stays usable";

    expect_source_unchanged();
    EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(k));
  }
  std::printf("[ figures  ] %zu backends terminated, one before each statement\n", clean.statements());
}

// The backend dies while its statement runs: the target's in a slow insert,
// the source's while its read waits for a lock another session holds.
TEST_F(ConnectionFaults, BackendTerminatedWhileItsStatementRuns) {
  for (const std::string side : {"target", "source"}) {
    SCOPED_TRACE(side);
    const test::ScratchDatabase target_db;
    const int number = side == "target" ? first_statement(clean, "target", "INSERT INTO \"Channel\"")
                                        : first_statement(clean, "source", "SELECT target, timestamp");
    std::unique_ptr<test::BlockingSession> holder;
    if (side == "target") {
      test::install_slow_inserts(cluster(), target_db, "Channel", slow_seconds);
    } else {
      holder = std::make_unique<test::BlockingSession>(cluster(), source_db);
      holder->exec(R"(BEGIN; LOCK TABLE "ReadReceipt" IN ACCESS EXCLUSIVE MODE)");
    }
    pg::Connection sc = test::connect(source_db);
    pg::Connection tc = test::connect(target_db);
    pg::Connection& victim = side == "source" ? sc : tc;
    expect_cut_off(sc, tc, number, [pid = victim.backend_pid()] { test::terminate_backend(cluster(), pid); });
    holder.reset();
    EXPECT_FALSE(victim.is_open());
    expect_source_unchanged();
    EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(number));
  }
}

// The server of one side is stopped (immediate shutdown) while a statement
// runs there. Each case has a throwaway cluster of its own to stop.
TEST_F(ConnectionFaults, ServerStoppedWhileAStatementRuns) {
  for (const std::string side : {"target", "source"}) {
    SCOPED_TRACE(side);
    std::unique_ptr<test::Cluster> doomed = test::Cluster::start_separate();
    const std::string doomed_db = doomed->create_database();
    std::optional<test::ScratchDatabase> local_target;
    std::unique_ptr<test::BlockingSession> holder;
    int number = 0;
    std::string source_conninfo = cluster().conninfo(source_db);
    std::string target_conninfo;
    if (side == "target") {
      test::install_slow_inserts(*doomed, doomed_db, "Channel", slow_seconds);
      target_conninfo = doomed->conninfo(doomed_db);
      number = first_statement(clean, "target", "INSERT INTO \"Channel\"");
    } else {
      // Seeded the same way, the doomed source returns rows in the same order.
      test::seed(*doomed, doomed_db, users());
      holder = std::make_unique<test::BlockingSession>(*doomed, doomed_db);
      holder->exec(R"(BEGIN; LOCK TABLE "ReadReceipt" IN ACCESS EXCLUSIVE MODE)");
      source_conninfo = doomed->conninfo(doomed_db);
      local_target.emplace();
      target_conninfo = cluster().conninfo(*local_target);
      number = first_statement(clean, "source", "SELECT target, timestamp");
    }
    auto connect = [](const std::string& conninfo) {
      auto c = test::run(pg::Connection::connect(conninfo));
      if (!c) throw std::runtime_error(c.error().describe());
      return std::move(*c);
    };
    pg::Connection sc = connect(source_conninfo);
    pg::Connection tc = connect(target_conninfo);
    expect_cut_off(sc, tc, number, [&] { doomed->stop(); });
    holder.reset();
    EXPECT_FALSE((side == "source" ? sc : tc).is_open());
    if (side == "target") {
      expect_source_unchanged();
      EXPECT_TRUE(test::run(sc.query_one("SELECT 1 AS one")));
    } else {
      EXPECT_EQ(test::target_contents(*local_target), clean.target_when_failing_at(number));
      EXPECT_TRUE(test::run(tc.query_one("SELECT 1 AS one")));
    }
  }
}

// Limits the server enforces: a statement timeout and a lock timeout, set on
// the database or on the session, against a slow insert or a lock held by
// another session. The error is the server's; both connections stay usable.
struct Limit {
  const char* name;
  std::string_view setting_side;  // whose session gets `session_setting`
  const char* session_setting;    // sent on that connection before migrating, or null
  const char* database_setting;   // ALTER DATABASE <target> SET ..., or null
  const char* slow_target_table;  // inserts there sleep, or null
  std::string_view holder_side;   // where another session holds `holder_sql` open, or empty
  const char* holder_sql;
  const char* sqlstate;
  std::string_view failing_side;
  const char* failing_prefix;
};

const Limit limits[] = {
    {"statement_timeout_on_the_target_database", "", nullptr, "statement_timeout = '300ms'", "Channel", "",
     nullptr, "57014", "target", "INSERT INTO \"Channel\""},
    {"statement_timeout_on_the_source_session", "source", "SET statement_timeout = 300", nullptr, nullptr,
     "source", R"(BEGIN; LOCK TABLE "DeliveryReceipt" IN ACCESS EXCLUSIVE MODE)", "57014", "source",
     "SELECT target, client"},
    {"lock_timeout_on_a_target_table_lock", "target", "SET lock_timeout = 300", nullptr, nullptr, "target",
     R"(BEGIN; LOCK TABLE "ReadReceipt" IN SHARE MODE)", "55P03", "target", "INSERT INTO \"ReadReceipt\""},
    {"lock_timeout_on_a_target_row_lock", "target", "SET lock_timeout = 300", nullptr, nullptr, "target",
     R"(BEGIN; INSERT INTO "User" (username) VALUES ('alice'))", "55P03", "target", "INSERT INTO \"User\""},
    {"lock_timeout_on_a_source_table_lock", "source", "SET lock_timeout = 300", nullptr, nullptr, "source",
     R"(BEGIN; LOCK TABLE "Channel" IN ACCESS EXCLUSIVE MODE)", "55P03", "source", "SELECT name, key"},
};

class ServerLimits : public ConnectionFaults, public ::testing::WithParamInterface<Limit> {};

TEST_P(ServerLimits, EndTheMigrationWithTheServersError) {
  const Limit& l = GetParam();
  const test::ScratchDatabase target_db;
  if (l.database_setting != nullptr)
    cluster().exec("postgres", "ALTER DATABASE " + target_db.name() + " SET " + l.database_setting);
  if (l.slow_target_table != nullptr)
    test::install_slow_inserts(cluster(), target_db, l.slow_target_table, slow_seconds);
  std::unique_ptr<test::BlockingSession> holder;
  if (!l.holder_side.empty()) {
    holder = std::make_unique<test::BlockingSession>(
        cluster(), l.holder_side == "source" ? source_db.name() : target_db.name());
    holder->exec(l.holder_sql);
  }
  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  if (l.session_setting != nullptr) {
    ASSERT_TRUE(test::run((l.setting_side == "source" ? sc : tc).execute(l.session_setting)));
  }

  test::Hooks seen;
  test::HookedClient src("source", seen, sc);
  test::HookedClient dst("target", seen, tc);
  const auto r = test::run_within(forward(src, dst), limit);
  holder.reset();
  ASSERT_TRUE(r.has_value()) << "hung";
  const Db* db = db_error(*r);
  ASSERT_NE(db, nullptr) << (*r ? "succeeded" : describe(r->error()));
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::server) << db->error.describe();
  EXPECT_EQ(db->error.sqlstate(), l.sqlstate) << db->error.describe();
  const int number = first_statement(clean, l.failing_side, l.failing_prefix);
  EXPECT_EQ(static_cast<int>(seen.log.size()), number);
  EXPECT_TRUE(test::run(sc.query_one("SELECT 1 AS one")));
  EXPECT_TRUE(test::run(tc.query_one("SELECT 1 AS one")));
  expect_source_unchanged();
  EXPECT_EQ(test::target_contents(target_db), clean.target_when_failing_at(number));
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerLimits, ::testing::ValuesIn(limits),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle::migrate
