// The program's sessions under the settings an operator's servers and
// connection strings bring: parameters passed beside the connection string,
// never spliced into it; the application name; a lock_timeout in the
// string's options; statement_timeout and standard_conforming_strings set
// per database.
#include "cli_fixture.hpp"
#include "support/blocking_session.hpp"
#include "support/server_user.hpp"

#include <chrono>
#include <functional>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

class SessionSettingsTest : public CliTest {
 protected:
  // Runs brindle with `args` until one of its sessions on `db` waits for a
  // lock, then gives what `seen` makes of that session's row in
  // pg_stat_activity (application_name first) and lets the run finish.
  ProcessResult while_waiting(std::vector<std::string> args, const std::string& db, std::string& seen) {
    BlockingSession lock(c, db);
    lock.exec(R"(BEGIN; LOCK TABLE "Network" IN ACCESS EXCLUSIVE MODE)");
    Child child = start(std::move(args));
    for (int i = 0; i < 300 && seen.empty(); ++i) {
      child.read_for(100ms);
      const Rows r = c.rows(db,
                            "SELECT application_name FROM pg_stat_activity WHERE datname = $1 AND "
                            "wait_event_type = 'Lock'",
                            {db});
      if (!r.empty()) seen = r[0][0].value_or("");
    }
    lock.exec("ROLLBACK");
    return child.wait();
  }
};

TEST_F(SessionSettingsTest, ParametersGoBesideTheConnectionStringAndNameTheProgram) {
  seed(c, src, standard_user("alice"));
  // An empty value at the end: appending to the text would have made the
  // next parameter its value.
  const auto r = brindle({"plan", "--source=" + conn(src) + " options=", "alice"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  for (const auto& [extra, name] : std::vector<std::pair<std::string, std::string>>{
           {"", "brindle"}, {" application_name=mine", "mine"}}) {
    SCOPED_TRACE(name);
    std::string seen;
    const auto run = while_waiting({"plan", "--source=" + conn(src) + extra, "alice"}, src, seen);
    EXPECT_EQ(seen, name);
    EXPECT_EQ(run.exit_code, 0) << run.err;
  }
}

TEST_F(SessionSettingsTest, ALockTimeoutInTheOptionsStandsUnlessTheOptionIsGiven) {
  seed(c, src, standard_user("alice"));
  BlockingSession lock(c, src);
  lock.exec(R"(BEGIN; LOCK TABLE "Network" IN ACCESS EXCLUSIVE MODE)");
  const std::string with_options = "--source=" + conn(src) + " options='-c lock_timeout=500ms'";

  const auto start = std::chrono::steady_clock::now();
  const auto own = brindle({"plan", with_options, "alice"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s)
      << "the program's 30 s replaced the string's 500 ms";
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_NE(own.err.find("55P03"), std::string::npos) << own.err;
  EXPECT_EQ(own.err.find("takes its place"), std::string::npos) << own.err;

  const auto given = brindle({"plan", with_options, "--lock-timeout", "1", "alice"});
  EXPECT_EQ(given.exit_code, 1);
  EXPECT_TRUE(
      given.err.starts_with("brindle: the source's connection string sets lock_timeout=500ms in its "
                            "options; --lock-timeout 1 s takes its place\n"))
      << given.err;
  EXPECT_NE(given.err.find("55P03"), std::string::npos) << given.err;
}

TEST_F(SessionSettingsTest, AStatementTimeoutOfTheDatabaseDoesNotCutAMoveShort) {
  seed(c, src, standard_user("alice"));
  c.exec(dst, slow_inserts("Channel", "0.3"));
  c.exec(dst, "ALTER DATABASE " + quote_ident(dst) + " SET statement_timeout = '100ms'");
  const std::string before = both_databases();

  const auto limited = brindle({"migrate", source(), target(), "--statement-timeout", "0.1", "alice"});
  EXPECT_EQ(limited.exit_code, 1);
  EXPECT_NE(limited.err.find("57014"), std::string::npos) << limited.err;
  EXPECT_NE(limited.err.find("a statement ran longer than 100 ms (see --statement-timeout)"),
            std::string::npos)
      << limited.err;
  EXPECT_EQ(both_databases(), before);

  const auto moved = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
}

TEST_F(SessionSettingsTest, StatementsMeanTheSameWithoutStandardConformingStrings) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  for (const std::string side : {"source", "target"}) {
    SCOPED_TRACE(side);
    const std::string& db = side == "source" ? src : dst;
    const std::string user = side == "source" ? "alice" : "bob";
    c.exec(db, "ALTER DATABASE " + quote_ident(db) + " SET standard_conforming_strings = off");
    const auto planned = brindle({"plan", source(), target(), user});
    EXPECT_EQ(planned.exit_code, 0) << planned.err;
    const auto moved = brindle({"migrate", source(), target(), user});
    EXPECT_EQ(moved.exit_code, 0) << moved.err;
    c.exec(db, "ALTER DATABASE " + quote_ident(db) + " RESET standard_conforming_strings");
  }
  EXPECT_EQ(c.rows(dst, "SELECT 1 FROM \"User\"").size(), 2u);
}

}  // namespace
}  // namespace brindle::test
