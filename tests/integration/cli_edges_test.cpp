// The program's edges as an operator meets them: usage errors as JSON,
// connection strings libpq cannot parse, --jobs, passwords that are also
// parts of names, --users-from files with a byte order mark, and
// remove-user's guards.
#include "cli_fixture.hpp"
#include "support/soju_schema.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace brindle::test {
namespace {

using nlohmann::json;

// The prefix tells the two sides apart: "target:" or "source:" comes before the reason. Each case
// breaks the schema on one side and leaves the other as created.
TEST_F(CliTest, AnErrorDuringTheCopyNamesTheDatabaseItCameFrom) {
  struct Case {
    const char* name;
    const char* source_sql;
    const char* target_sql;
    std::string error;
  };
  // The target's errors come from the server with its code, 42703 for an unknown column and 23514
  // for a failed check. The source's missing column is reported without a code, in brindle's own
  // words. The last case needs the seeded user to have a read receipt no later than the
  // constraint's date.
  const std::vector<Case> cases = {
      {"a target lacking a column", nullptr, R"(ALTER TABLE "Channel" DROP COLUMN detach_on)",
       "target: server error 42703: column \"detach_on\" of relation \"Channel\" does not exist"},
      {"a source lacking a column", R"(ALTER TABLE "DeliveryReceipt" RENAME COLUMN client TO device)",
       nullptr, "source: its soju schema lacks \"DeliveryReceipt\".client; upgrade it"},
      {"a target refusing a value", nullptr,
       R"(ALTER TABLE "ReadReceipt" ADD CONSTRAINT recent CHECK (timestamp > '2001-01-01'))",
       "target: server error 23514: new row for relation \"ReadReceipt\" violates check constraint "
       "\"recent\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string from = c.create_database_with_extras();
    const std::string to = c.create_database();
    seed(c, from, standard_user("alice"));
    if (k.source_sql != nullptr) c.exec(from, k.source_sql);
    if (k.target_sql != nullptr) c.exec(to, k.target_sql);
    // Both runs use the same pair of databases. That works because a failed move leaves them as
    // they were, so the second run meets the same error.
    for (const bool json_output : {false, true}) {
      std::vector<std::string> args = {"migrate", "--source=" + conn(from), "--target=" + conn(to), "alice"};
      // Position 1 is just after the command word.
      if (json_output) args.insert(args.begin() + 1, "--json");
      const auto r = brindle(args);
      EXPECT_EQ(r.exit_code, 1);
      // Checked in both modes: --json adds the document on stdout and does not take the error off
      // stderr. Inside the document the reason stands without the program and user prefix.
      EXPECT_TRUE(r.err.starts_with("brindle: \"alice\": " + k.error)) << r.err;
      if (json_output) {
        const json doc = json::parse(r.out);
        EXPECT_TRUE(doc["results"][0]["error"].get<std::string>().starts_with(k.error)) << r.out;
      }
    }
  }
}

TEST_F(CliTest, ALatin1SourceMovesNonAsciiNamesWhateverTheClientEncodingDefault) {
  // The test's own connections speak UTF-8; brindle's must do so on their own.
  ::setenv("PGCLIENTENCODING", "UTF8", 1);
  // The database is made here because the fixture's own ones serve as the ordinary side of the
  // move. The variable above must be set before the first connection to it is opened.
  const std::string latin1 = "latin1_" + src;
  // PostgreSQL lets a new database differ in encoding from its template when that template is
  // template0, and the C locale goes with any encoding. With the default template this statement
  // could be refused.
  c.exec("postgres",
         "CREATE DATABASE " + latin1 + " TEMPLATE template0 ENCODING 'LATIN1' LC_COLLATE 'C' LC_CTYPE 'C'");
  // template0 holds no soju tables, so the schema is loaded by hand, the base tables before the
  // extra ones.
  c.exec(latin1, soju_schema_sql());
  c.exec(latin1, soju_extra_tables_sql());
  SeedUser zoe = standard_user("zo\xc3\xab");  // "zoë", with "#café" among its channels
  seed(c, latin1, zoe);
  const std::string before = snapshot_user(c, latin1, "zo\xc3\xab");
  // Makes sure the snapshot holds the two UTF-8 bytes of "é". Without this the comparison after
  // the move could pass on names that were already spoiled.
  ASSERT_NE(before.find("#caf\xc3\xa9"), std::string::npos) << before;

  // With no encoding chosen, a session gets the database's own, here LATIN1. The bytes c3 ab would
  // then be read as two characters instead of one "ë", and the user would not be found, so brindle
  // has to ask for UTF-8 itself.
  const ProcessOptions no_encoding_chosen{.env = {{"PGCLIENTENCODING", std::nullopt}}};
  const auto plan = brindle({"plan", "--source=" + conn(latin1), "zo\xc3\xab"}, no_encoding_chosen);
  EXPECT_EQ(plan.exit_code, 0) << plan.err;
  EXPECT_NE(plan.out.find("user \"zo\xc3\xab\""), std::string::npos) << plan.out;

  const auto r = brindle({"migrate", "--source=" + conn(latin1), target(), "zo\xc3\xab"}, no_encoding_chosen);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Equal snapshots from a LATIN1 source and from the target show that the characters survived,
  // whatever bytes each server stores.
  EXPECT_EQ(snapshot_user(c, dst, "zo\xc3\xab"), before);
  EXPECT_EQ(snapshot_user(c, latin1, "zo\xc3\xab"), "no user 'zo\xc3\xab'\n");
  c.disconnect(latin1);
  ::unsetenv("PGCLIENTENCODING");
}

TEST_F(CliTest, WithJsonEveryUsageErrorIsStillOneJsonDocument) {
  const std::string missing_file = c.socket_dir() + "/no-such-file";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A json value instead of a string, so that the case without a command can expect null.
    json command;
  };
  // The failures come from different stages: parsing the flags, reading a file, and checking a
  // connection string. The same document shape is expected from each of them.
  const std::vector<Case> cases = {
      {"no source", {"migrate", "--json", target(), "alice"}, "migrate"},
      {"no users", {"migrate", "--json", source(), target()}, "migrate"},
      {"a missing --users-from file",
       {"migrate", "--json", source(), target(), "--users-from", missing_file},
       "migrate"},
      {"--jobs 0", {"migrate", "--json", source(), target(), "--jobs", "0", "alice"}, "migrate"},
      {"an unknown flag", {"migrate", "--json", source(), target(), "--frobnicate", "alice"}, "migrate"},
      {"a connection string libpq cannot parse", {"plan", "--json", "--source=hots=x", "alice"}, "plan"},
      {"remove-user with an empty --db", {"remove-user", "--json", "--db", "", "alice"}, "remove-user"},
      {"no command", {"--json"}, nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args);
    EXPECT_EQ(r.exit_code, 2);
    json doc;
    // The parser rejects text after the first value, so this also shows that stdout holds nothing
    // beside the one document.
    ASSERT_NO_THROW(doc = json::parse(r.out)) << r.out;
    EXPECT_EQ(doc["command"], k.command);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["exit_code"], 2);
    // An assertion that stops the test, because get<std::string>() below throws when the value is
    // not a string.
    ASSERT_TRUE(doc["error"].is_string());
    // The same reason is told on stderr, in one line.
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(doc["error"].get<std::string>()), std::string::npos) << r.err;
  }
}

TEST_F(CliTest, AConnectionStringLibpqCannotParseIsAUsageErrorWithLibpqsReason) {
  // Each string carries the password where libpq's own message would quote it.
  struct Case {
    const char* name;
    std::string conninfo;
    // The "..." in these texts stands where the piece of the string would be quoted. For host=x
    // 'pw-SECRET-2' the message is: missing "=" after "...". A misspelt keyword such as hots is
    // still shown by name.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a misspelt keyword", "hots=x dbname=soju", "invalid connection option \"hots\""},
      {"an unterminated quote after the password", "host=x password='pw-SECRET-1",
       "unterminated quoted string in connection info string"},
      {"a value without a keyword", "host=x 'pw-SECRET-2'",
       "missing \"=\" after \"...\" in connection info string"},
      {"a malformed URI", "postgresql://u:pw-SECRET-3@[::1/soju",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"...\""},
      {"a bad percent-encoding in the password", "postgresql://u:pw-SECRET-%zz@db/soju",
       "invalid percent-encoded token: \"...\""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each bad string goes through every option here that takes a connection string: a move's
    // source, a move's target, a plan's source and remove-user's --db. The other side of a move is
    // valid, so the error can come from the bad one alone.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"migrate", "--source=" + k.conninfo, target(), "alice"},
             {"migrate", source(), "--target=" + k.conninfo, "alice"},
             {"plan", "--source=" + k.conninfo, "alice"},
             {"remove-user", "--db", k.conninfo, "--yes", "alice"},
         }) {
      SCOPED_TRACE(args.front());
      const auto r = brindle(args);  // fails the test if a SECRET shows
      EXPECT_EQ(r.exit_code, 2) << r.err;
      // Without --json the reason goes to stderr and stdout stays empty.
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("connection string is not valid: " + k.reason), std::string::npos) << r.err;
      EXPECT_EQ(line_count(r.err), 1) << r.err;
    }
  }
}

TEST_F(CliTest, JobsOutsideItsRangeSaysTheRangeInOneShortLine) {
  // Zero, a negative number, a word, a fraction, and a number too large for 64 bits (the largest
  // is 18446744073709551615). They share one message. "-3" must be taken as the value of --jobs,
  // not as another flag.
  for (const char* jobs : {"0", "-3", "abc", "1.5", "99999999999999999999"}) {
    SCOPED_TRACE(jobs);
    const auto r = brindle({"migrate", source(), target(), "--jobs", jobs, "alice"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "brindle: --jobs: takes a whole number, at least 1 (see brindle migrate --help)\n");
  }
}

TEST_F(CliTest, APasswordThatIsPartOfANameLeavesTheNameAlone) {
  // PGPASSWORD is a secret brindle hides; "soju" is also a piece of the
  // names below, which must be shown as they are.
  seed(c, src, standard_user("soju-admin"));
  // The same environment serves the three runs below, so what differs between them is how "soju"
  // stands in the name.
  const ProcessOptions with_password{.env = {{"PGPASSWORD", "soju"}}};
  // In "soju_user" the secret is followed by an underscore, in "soju-admin" by a hyphen. Both
  // count as part of a longer name, so no asterisks may appear.
  const auto missing = brindle({"migrate", source(), target(), "soju_user"}, with_password);
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_NE(missing.err.find("\"soju_user\""), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find("****"), std::string::npos) << missing.err;

  const auto moved = brindle({"migrate", source(), target(), "soju-admin"}, with_password);
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_TRUE(moved.out.starts_with("migrated \"soju-admin\": ")) << moved.out;

  // Standing as a word of its own, it is still hidden.
  const auto plan = brindle({"plan", source(), "soju"}, with_password);
  // The user is called exactly "soju", so the quotes on both sides make it a whole word and the
  // not-found message shows "****" in its place.
  EXPECT_EQ(plan.exit_code, 3);
  EXPECT_EQ(plan.err.find("\"soju\""), std::string::npos) << plan.err;
  EXPECT_NE(plan.err.find("\"****\""), std::string::npos) << plan.err;
}

TEST_F(CliTest, AUsersFileWithAByteOrderMarkNamesItsFirstUser) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  // The literal is split after the mark because a hex escape takes as many hex digits as follow,
  // and the "a" of alice would be read as part of \xbf. The mark and the carriage returns must
  // both be dropped, or neither name would match a user. "-" reads the names from stdin.
  const auto r = brindle({"migrate", source(), target(), "--users-from", "-"}, {.input = "\xef\xbb\xbf"
                                                                                         "alice\r\nbob\r\n"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(snapshot_user(c, src, "alice"), "no user 'alice'\n");
  EXPECT_EQ(snapshot_user(c, src, "bob"), "no user 'bob'\n");
}

TEST_F(CliTest, RemoveUserAsksForYesOnlyWhenAPersonIsAtTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Whether the program finds a terminal on its stdin, which is what decides if --yes is
    // required.
    bool stdin_terminal;
    int code;
    bool removed;
    std::string err;  // stderr holds it
  };
  // The confirmation is asked for when stdin is a terminal and neither --yes nor --dry-run is
  // given. A script gets no question and the removal goes ahead.
  const std::vector<Case> cases = {
      {"a terminal without --yes",
       {},
       true,
       2,
       false,
       "remove-user deletes \"alice\" and everything under it: give --yes to go ahead, or --dry-run to see "
       "what would go"},
      {"a terminal with --yes", {"--yes"}, true, 0, true, ""},
      {"a script without --yes", {}, false, 0, true, ""},
      {"a terminal with --dry-run", {"--dry-run"}, true, 0, false, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case has a database of its own, since two of the four delete alice.
    const std::string db = c.create_database_with_extras();
    seed(c, db, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
    // The whole database is compared when nothing may go. After a removal bob's snapshot is
    // compared instead, to show that the deletion stayed within alice's rows.
    const std::string before = snapshot_database(c, db);
    const std::string bob = snapshot_user(c, db, "bob");
    std::vector<std::string> args = {"remove-user", "--db", conn(db)};
    // The options go between --db and the user name, which is added last.
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.push_back("alice");
    const auto r = brindle(args, {.stdin_terminal = k.stdin_terminal});
    EXPECT_EQ(r.exit_code, k.code) << r.out << r.err;
    EXPECT_NE(r.err.find(k.err), std::string::npos) << r.err;
    if (k.removed) {
      EXPECT_TRUE(r.out.starts_with("removed user \"alice\" from ")) << r.out;
      EXPECT_EQ(snapshot_user(c, db, "alice"), "no user 'alice'\n");
      EXPECT_EQ(snapshot_user(c, db, "bob"), bob);
    } else {
      EXPECT_EQ(snapshot_database(c, db), before);
    }
    c.drop_database(db);
  }
}

TEST_F(CliTest, RemoveUserDryRunShowsWhatWouldGoAndDeletesNothing) {
  seed(c, src, standard_user("alice"));
  // Gives alice rows in a table that the main counts of the line do not mention, so that the ";
  // with it:" part has messages to report.
  seed_messages(c, src, "alice", 5);
  const std::string before = snapshot_database(c, src);

  const auto r = brindle({"remove-user", "--db", conn(src), "--dry-run", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("would remove user \"alice\" from ")) << r.out;
  // Networks and channels are counted in words; the tables named in quotes after "; with it:"
  // follow with a row count each, here one certificate and the five messages seeded above.
  EXPECT_NE(r.out.find(": 3 networks, 12 channels, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; with it: \"DeviceCertificate\" 1, \"Message\" 5"), std::string::npos) << r.out;
  EXPECT_EQ(snapshot_database(c, src), before);

  const auto j = brindle({"remove-user", "--db", conn(src), "--dry-run", "--json", "alice"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc["dry_run"], true);
  // The JSON gives the counts under the table names, so the 3 networks of the text line are found
  // at rows.Network.
  EXPECT_EQ(doc["rows"]["Network"], 3);
  EXPECT_EQ(snapshot_database(c, src), before);

  // A dry run still looks the user up, and a name that is missing gives exit code 3 instead of an
  // empty report.
  const auto missing = brindle({"remove-user", "--db", conn(src), "--dry-run", "nobody"});
  EXPECT_EQ(missing.exit_code, 3);
}

}  // namespace
}  // namespace brindle::test

namespace brindle::test {
namespace {

// The command word: -V, `brindle help [COMMAND]`, an unknown command, and a
// usage error pointing at its command's help.
TEST_F(CliTest, TheCommandWordGetsItsOwnAnswers) {
  const auto v = brindle({"-V"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "brindle 0.1.0\n");
  const auto help = brindle({"help"});
  EXPECT_EQ(help.exit_code, 0);
  // Both spellings must print the same text, so the expected value is taken from a second run
  // instead of being written out here.
  EXPECT_EQ(help.out, brindle({"--help"}).out);
  const auto plan_help = brindle({"help", "plan"});
  EXPECT_EQ(plan_help.exit_code, 0);
  EXPECT_EQ(plan_help.out, brindle({"plan", "--help"}).out);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each message ends by naming the help to read: the program's own when the command word is
  // wrong, the command's once that is known, as for plan without a user name.
  const std::vector<Case> cases = {
      {{"copy", "alice"},
       "brindle: unknown command \"copy\": the commands are migrate, reverse-migrate, remove-user, plan (see "
       "brindle --help)\n"},
      {{"help", "copy"},
       "brindle: brindle help takes one command: migrate, reverse-migrate, remove-user, plan (see brindle "
       "--help)\n"},
      {{"plan", source()}, "brindle: USERNAME is required (see brindle plan --help)\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.front());
    const auto r = brindle(k.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, k.err);
  }
}

// --quiet prints only errors: nothing for a success, the error lines for a failure.
TEST_F(CliTest, QuietPrintsOnlyErrors) {
  seed(c, src, standard_user("alice"));
  const auto planned = brindle({"plan", "-q", source(), target(), "alice"});
  EXPECT_EQ(planned.exit_code, 0) << planned.err;
  EXPECT_EQ(planned.out + planned.err, "");
  // --quiet prevails over --progress: the two may be given together and nothing is printed.
  const auto moved = brindle({"migrate", "--quiet", "--progress", source(), target(), "alice"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  EXPECT_EQ(moved.out + moved.err, "");
  // Alice was moved by the run above, so she counts as a success and is not mentioned. The failure
  // of the other user makes the exit code 6, where a single missing user gives 3.
  const auto again = brindle({"migrate", "--quiet", source(), target(), "alice", "nobody"});
  EXPECT_EQ(again.exit_code, 6);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("brindle: \"nobody\": source: user \"nobody\" not found"), std::string::npos)
      << again.err;
}

// A result line ends with how long the command took and, where it is the
// run's last word (one user, a batch's summary, a removal), the program's
// version as --version prints it. Each time is at most the run's own.
TEST_F(CliTest, ResultsSayHowLongTheyTookAndTheVersion) {
  // The steps below build on each other: alice is moved alone and later removed from the target,
  // while bob and carol go as a batch and bob is then counted there.
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob"), standard_user("carol")});
  const auto v = brindle({"--version"});
  ASSERT_EQ(v.exit_code, 0);
  // Drops the newline at the end, so the text can be compared with what stands in brackets on a
  // result line.
  const std::string version = v.out.substr(0, v.out.size() - 1);  // "brindle 0.1.0"
  ASSERT_TRUE(version.starts_with("brindle ")) << v.out;

  // Runs brindle, measuring its wall time.
  struct Run {
    ProcessResult r;
    double wall;
  };
  // The clock starts before the process and stops after it has ended, so the time the program
  // reports for itself cannot be longer than this. The steady clock is not moved by changes of the
  // system time.
  const auto run = [&](std::vector<std::string> args) {
    const auto began = std::chrono::steady_clock::now();
    ProcessResult r = brindle(std::move(args));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Run{std::move(r), wall};
  };
  // Each stdout line as its body, its time in seconds and its version ("" for none).
  struct Timed {
    std::string body;
    double seconds;
    std::string version;
  };
  const auto timed_lines = [](const Run& run) {
    // The groups are the body, the seconds with two decimals, and the version. The last is
    // optional, and a group that took no part in the match gives an empty string.
    static const std::regex timed(R"(^(.*); done in ([0-9]+\.[0-9]{2}) s(?: \((brindle [^)]+)\))?$)");
    std::vector<Timed> lines;
    std::istringstream in(run.r.out);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, timed)) << line;
      // A failed expectation does not stop the loop, and the groups are empty after a mismatch, so
      // the line is skipped before std::stod would be given an empty string.
      if (m.empty()) continue;
      lines.push_back({m[1].str(), std::stod(m[2].str()), m[3].str()});
      EXPECT_GT(lines.back().seconds, 0) << line;
      // Rounding can lift the printed time above the real one by up to 0.005 s. A run of 0.996 s
      // prints 1.00, which may exceed a wall time of 0.999 s but not 1.004 s.
      EXPECT_LE(lines.back().seconds, run.wall + 0.005) << line;  // rounded to hundredths
    }
    return lines;
  };

  const auto one = timed_lines(run({"migrate", source(), target(), "alice"}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].body.starts_with("migrated \"alice\": 3 networks, ")) << one[0].body;
  EXPECT_EQ(one[0].version, version);

  // A batch: each user's line has its own time, the summary the batch's and the version.
  const auto batch = timed_lines(run({"migrate", "--jobs", "2", source(), target(), "bob", "carol"}));
  // One line for each user and then the summary. The two users may come in either order, so the
  // loop checks what their lines have in common.
  ASSERT_EQ(batch.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(batch[i].body.starts_with("migrated \"")) << batch[i].body;
    EXPECT_EQ(batch[i].version, "") << batch[i].body;
    // Holds after rounding too, because rounding both times the same way cannot reverse their
    // order.
    EXPECT_LE(batch[i].seconds, batch[2].seconds);
  }
  EXPECT_EQ(batch[2].body, "summary: 2 users, 2 migrated, 0 failed");
  EXPECT_EQ(batch[2].version, version);

  const auto removed = timed_lines(run({"remove-user", "--db", conn(dst), "alice"}));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].body.starts_with("removed user \"alice\" from ")) << removed[0].body;
  EXPECT_EQ(removed[0].version, version);

  // remove-user's JSON carries them as a move's does.
  const Run counted = run({"remove-user", "--db", conn(dst), "--dry-run", "--json", "bob"});
  const json doc = json::parse(counted.r.out);
  EXPECT_EQ("brindle " + doc["version"].get<std::string>(), version);
  EXPECT_GT(doc["elapsed_seconds"].get<double>(), 0);
  // Compared without the rounding allowance that the text lines are given.
  EXPECT_LE(doc["elapsed_seconds"].get<double>(), counted.wall);
}

// --verbose logs each user's phases on stderr as they begin, with the time in
// UTC, and nothing on stdout but the result; it and --quiet exclude each other.
TEST_F(CliTest, VerboseLogsEachPhaseWithTheTime) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::vector<std::string>> phases;  // per user, in order
  };
  // The order inside a transaction. The case without one expects no "committing", and a user who
  // is not found stops after "reading".
  const std::vector<std::string> inside = {"reading", "copying", "verifying", "committing"};
  const std::vector<Case> cases = {
      {"one user", {"migrate", "-v", source(), target(), "alice"}, {{"\"alice\"", inside}}},
      {"a batch without a transaction",
       {"migrate", "--verbose", "--no-transaction", "--jobs", "2", source(), target(), "bob", "nobody"},
       {{"\"bob\"", {"reading", "copying", "verifying"}}, {"\"nobody\"", {"reading"}}}},
  };
  // The groups are the time without its Z, the name with its quotes, and the phase. Keeping the
  // quotes is why the expected keys contain them.
  static const std::regex logged(
      R"(^brindle: (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z ("[a-z]+"): ([a-z]+)$)");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args);
    std::map<std::string, std::vector<std::string>> phases;
    std::string previous;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      // Other lines on stderr, such as the error for the missing user, are passed over.
      if (!std::regex_match(line, m, logged)) continue;
      // The times have a fixed width from year down to millisecond, so comparing them as text
      // compares them in time. Equal times are allowed, and the empty first value sorts before
      // them.
      EXPECT_LE(previous, m[1].str()) << line;  // in time order
      previous = m[1];
      phases[m[2]].push_back(m[3]);
    }
    // Two jobs may mix their lines, so the phases are gathered by user and the order is checked
    // within each user.
    EXPECT_EQ(phases, k.phases) << r.err;
    EXPECT_EQ(r.out.find("brindle: "), std::string::npos) << r.out;
  }
  const auto both = brindle({"migrate", "-v", "-q", source(), target(), "alice"});
  EXPECT_EQ(both.exit_code, 2) << both.err;
}

// --users-from: '#' starts a comment; a name given twice says where, file and
// line; --jobs over the cap says it was lowered.
TEST_F(CliTest, AUsersFileSaysWhereANameRepeatsAndJobsOverTheCapAreSaid) {
  seed(c, src, standard_user("alice"));
  const std::string file = c.socket_dir() + "/users-" + src;
  {
    // The braces end the stream's life, which writes the file out and closes it before brindle
    // opens it.
    std::ofstream f(file);
    f << "# moved on Friday\nbob\n\nalice\n";
  }
  const auto twice = brindle({"migrate", source(), target(), "--users-from", file, "alice"});
  EXPECT_EQ(twice.exit_code, 2);
  EXPECT_EQ(twice.err, "brindle: user \"alice\" is given more than once (on the command line, \"" + file +
                           "\" line 4) (see brindle migrate --help)\n");
  {
    // Opening the file again empties it, so it now names alice once and the next run has no
    // repeated name.
    std::ofstream f(file);
    f << "# moved on Friday\nalice\n";
  }
  const auto moved = brindle({"migrate", source(), target(), "--users-from", file, "--jobs", "40"});
  EXPECT_EQ(moved.exit_code, 0) << moved.err;
  // The full text is compared, so the notice must be all there is on stderr. It is no error: the
  // exit code is 0 and the user is moved.
  EXPECT_EQ(moved.err, "brindle: --jobs 40 is more than 32: migrating up to 32 users at once\n");
  EXPECT_TRUE(moved.out.starts_with("migrated \"alice\": ")) << moved.out;
}

}  // namespace
}  // namespace brindle::test
