// Shared set-up for the tests that drive the `brindle` binary against the
// test cluster: a source database with the extra soju tables, an empty
// target, connection strings carrying a password, and a runner that checks
// every run's output for secrets.
#pragma once

#include "support/cluster.hpp"
#include "support/process.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

// Present in the connection strings the tests pass; the test server trusts
// its socket, so the password is sent nowhere, but it must never be shown.
inline constexpr std::string_view conninfo_password = "pw-SECRET-conninfo";

// A test that runs the brindle binary: skipped when it was not built.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef BRINDLE_CLI_PATH
    GTEST_SKIP() << "built without the brindle program";
#endif
  }

  // `args` with the program's path in front: a command line to run.
  static std::vector<std::string> command(std::vector<std::string> args) {
#ifdef BRINDLE_CLI_PATH
    args.insert(args.begin(), BRINDLE_CLI_PATH);
#endif
    return args;
  }
};

// `n` users of standard_user()'s shape named user000, user001, ...
inline std::vector<SeedUser> numbered_users(int n) {
  std::vector<SeedUser> out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%03d", i);
    out.push_back(standard_user(name));
  }
  return out;
}

class CliTest : public ProgramTest {
 protected:
  Cluster& c = cluster();
  std::string src = c.create_database_with_extras();
  std::string dst = c.create_database();

  std::string conn(std::string_view db) const {
    return c.conninfo(db) + " password=" + std::string(conninfo_password);
  }
  std::string source() const { return "--source=" + conn(src); }
  std::string target() const { return "--target=" + conn(dst); }

  // Runs brindle with `args`; BRINDLE_SOURCE/BRINDLE_TARGET are cleared
  // unless `options` sets them. Fails the test if stdout or stderr holds a
  // secret of the fixture ("SECRET" marks them all).
  ProcessResult brindle(std::vector<std::string> args, ProcessOptions options = {}) const {
    prepare(args, options);
    ProcessResult r = run_process(args, options);
    EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << "stdout shows a secret:\n" << r.out;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << "stderr shows a secret:\n" << r.err;
    return r;
  }

  // Starts brindle with `args` as a child the test can signal, in the
  // environment brindle() gives it.
  Child start(std::vector<std::string> args, ProcessOptions options = {}) const {
    prepare(args, options);
    return Child(args, std::move(options));
  }

  std::string both_databases() { return snapshot_database(c, src) + "----\n" + snapshot_database(c, dst); }

 private:
  static void prepare(std::vector<std::string>& args, ProcessOptions& options) {
    args = command(std::move(args));
    options.env.insert(options.env.begin(),
                       {{"BRINDLE_SOURCE", std::nullopt}, {"BRINDLE_TARGET", std::nullopt}});
  }
};

// Sends the started brindle `signal` after `after`, and waits for it.
inline ProcessResult signalled(Child child, int signal, std::chrono::milliseconds after) {
  child.read_for(after);
  child.signal(signal);
  ProcessResult r = child.wait();
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  return r;
}

// `text` without the end of each result line that says how long it took
// ("; done in 0.41 s (brindle 0.1.0)"), for comparing the rest of it whole.
inline std::string without_done_in(const std::string& text) {
  static const std::regex done_in("; done in [0-9][^\n]*");
  return std::regex_replace(text, done_in, "");
}

inline int line_count(std::string_view text) {
  int n = 0;
  for (char ch : text) n += ch == '\n';
  return n;
}

// Sleeps in the database for each row inserted into `table`.
inline std::string slow_inserts(std::string_view table, std::string_view seconds) {
  return "CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(" + std::string(seconds) +
         "); RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER slow BEFORE INSERT ON \"" +
         std::string(table) + "\" FOR EACH ROW EXECUTE FUNCTION slow();";
}

// Makes the database's COMMIT take `seconds` after a user was inserted (or,
// with `event` "DELETE", deleted), as a synchronous standby would.
inline std::string slow_commit(std::string_view seconds, std::string_view event = "INSERT") {
  return "CREATE FUNCTION slow_commit() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(" +
         std::string(seconds) +
         "); RETURN NULL; END $$ LANGUAGE plpgsql;"
         "CREATE CONSTRAINT TRIGGER slow_commit AFTER " +
         std::string(event) +
         " ON \"User\" DEFERRABLE INITIALLY DEFERRED "
         "FOR EACH ROW EXECUTE FUNCTION slow_commit();";
}

}  // namespace brindle::test
