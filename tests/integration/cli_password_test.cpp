// A server that wants a password none gave: brindle asks a person at a
// terminal once per side (-W before connecting, -w never), and otherwise
// says how to give one.
#include "cli_fixture.hpp"

#include <libpq-fe.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view typed_password = "pw-SECRET-typed";

class PasswordTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    if (IsSkipped()) return;
    seed(c, src, standard_user("alice"));
    // Each test process has a cluster of its own: its pg_hba.conf is this test's to change.
    c.exec("postgres",
           "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'keyed') THEN "
           "CREATE ROLE keyed LOGIN SUPERUSER; END IF; END $$");
    c.exec("postgres", "ALTER ROLE keyed PASSWORD '" + std::string(typed_password) + "'");
    const std::string hba = *c.rows("postgres", "SHOW hba_file")[0][0];
    std::stringstream rules;
    rules << std::ifstream(hba).rdbuf();
    if (rules.str().find("keyed") == std::string::npos) {
      std::ofstream(hba, std::ios::trunc) << "local all keyed scram-sha-256\n" << rules.str();
      c.exec("postgres", "SELECT pg_reload_conf()");
      // The server has reloaded once it asks the role for a password.
      for (int i = 0; i < 250 && !asks_for_password(); ++i) std::this_thread::sleep_for(20ms);
    }
  }

  bool asks_for_password() const {
    PGconn* conn = PQconnectdb(keyed("postgres").c_str());
    const bool asks = PQstatus(conn) != CONNECTION_OK && PQconnectionNeedsPassword(conn) == 1;
    PQfinish(conn);
    return asks;
  }

  // A connection string for the role that must give a password, without one.
  std::string keyed(const std::string& db) const { return c.conninfo(db) + " user=keyed"; }
};

TEST_F(PasswordTest, WithoutATerminalTheErrorSaysHowToGiveOne) {
  const auto r =
      brindle({"plan", "--source=" + keyed(src), "alice"}, {.env = {{"PGPASSWORD", std::nullopt}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no password supplied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("~/.pgpass"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PGPASSFILE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PGPASSWORD"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Password for"), std::string::npos) << r.err;

  // libpq's own ways still work.
  const auto given = brindle({"plan", "--source=" + keyed(src), "alice"},
                             {.env = {{"PGPASSWORD", std::string(typed_password)}}});
  EXPECT_EQ(given.exit_code, 0) << given.err;
}

TEST_F(PasswordTest, AtATerminalEachSideIsAskedOnce) {
  Child child = start({"migrate", "--source=" + keyed(src), "--target=" + keyed(dst), "alice"},
                      {.env = {{"PGPASSWORD", std::nullopt}}, .stdin_terminal = true});
  for (const std::string side : {"source", "target"}) {
    ASSERT_TRUE(child.wait_for_output("Password for the " + side + ": ", 30s)) << child.err();
    child.type(std::string(typed_password) + "\n");
  }
  const ProcessResult r = child.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "Password for the source: \nPassword for the target: \n");
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos);
  EXPECT_EQ(c.rows(dst, "SELECT 1 FROM \"User\" WHERE username = 'alice'").size(), 1u);
}

TEST_F(PasswordTest, NoPromptWithMinusWOrJsonAndMinusCapitalWAsksFirst) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"plan", "-w", "--source=" + keyed(src), "alice"},
           {"plan", "--json", "--source=" + keyed(src), "alice"},
       }) {
    SCOPED_TRACE(args[1]);
    const auto r = brindle(args, {.env = {{"PGPASSWORD", std::nullopt}}, .stdin_terminal = true});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.find("Password for"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("PGPASSWORD"), std::string::npos) << r.err;
  }
  // -W asks before connecting, also where standard input is not a terminal.
  const auto asked =
      brindle({"plan", "-W", "--source=" + keyed(src), "alice"},
              {.input = std::string(typed_password) + "\n", .env = {{"PGPASSWORD", std::nullopt}}});
  EXPECT_EQ(asked.exit_code, 0) << asked.err;
  EXPECT_TRUE(asked.err.starts_with("Password for the source: \n")) << asked.err;
  const auto ended = brindle({"plan", "-W", "--source=" + keyed(src), "alice"},
                             {.input = "", .env = {{"PGPASSWORD", std::nullopt}}});
  EXPECT_EQ(ended.exit_code, 1);
  EXPECT_NE(ended.err.find("no password was given: standard input ended before a line was typed"),
            std::string::npos)
      << ended.err;
}

}  // namespace
}  // namespace brindle::test
