// The brindle program's commands, options, output and exit codes, against the
// test cluster.
#include "cli_fixture.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

namespace brindle::test {
namespace {

using nlohmann::json;

// A one-word case is the program's own help and a two-word case is a command's help. All of them
// must show the exit codes and the environment variables, while the command list and the option
// groups depend on which of the two it is.
TEST_F(CliTest, HelpAndVersionGoToStdoutAndSucceed) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},         {"migrate", "--help"}, {"reverse-migrate", "--help"}, {"remove-user", "--help"},
      {"plan", "--help"},
  };
  for (const auto& args : cases) {
    // For the lone --help, front and back are the same word, so its trace reads "--help --help".
    // Both calls need a non-empty list, so a case without arguments can't be added here.
    SCOPED_TRACE(args.front() + " " + args.back());
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Exit codes:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("6  some users of a batch failed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Environment:\n  BRINDLE_SOURCE, BRINDLE_TARGET"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // Grouped, and never wider than a terminal's 80 columns.
    std::istringstream lines(r.out);
    // getline takes the newline off, so a line of exactly 80 passes and one of 81 fails. The size
    // is in bytes, so a character outside ASCII counts more than once.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    EXPECT_NE(r.out.find("\nUsage:\n  brindle "), std::string::npos) << r.out;
    if (args.size() > 1) {
      for (const char* group : {"\nDatabases:\n", "\nConnections:\n", "\nOutput:\n", "\nHelp:\n"})
        EXPECT_NE(r.out.find(group), std::string::npos) << group << r.out;
    } else {
      EXPECT_NE(r.out.find("\nCommands:\n  migrate "), std::string::npos) << r.out;
    }
  }
  // `brindle help COMMAND` is that command's --help.
  EXPECT_EQ(brindle({"help", "migrate"}).out, brindle({"migrate", "--help"}).out);
  // The whole output is compared, so a change of the program's version has to be made here as
  // well.
  const auto v = brindle({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "brindle 0.1.0\n");
}

// Exit code 2 stands for a wrong command line, as against 1 for a database that fails. The cases
// that lack a source or a target hold only while BRINDLE_SOURCE and BRINDLE_TARGET are unset for
// the program, since it reads the databases from there too.
TEST_F(CliTest, UsageErrorsExitTwoWithOneLineOnStderr) {
  const std::string missing_file = c.socket_dir() + "/no-such-file";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Apart from the cases about a missing or malformed argument, the databases given are the
  // fixture's own, so the mistake named is the reason for the failure. "hots" is no keyword of
  // libpq, which rejects it while parsing, before a connection is tried; hence 2 and not 1.
  const std::vector<Case> cases = {
      {"no command", {}},
      {"unknown command", {"copy", "alice"}},
      {"unknown option", {"migrate", source(), target(), "--frobnicate", "alice"}},
      {"migrate without users", {"migrate", source(), target()}},
      {"migrate without a source", {"migrate", target(), "alice"}},
      {"migrate without a target", {"migrate", source(), "alice"}},
      {"a user named twice", {"migrate", source(), target(), "alice", "bob", "alice"}},
      {"jobs zero", {"migrate", source(), target(), "--jobs", "0", "alice"}},
      {"users file missing", {"migrate", source(), target(), "--users-from", missing_file}},
      {"reverse without keep-network", {"reverse-migrate", source(), target(), "alice"}},
      {"reverse with two users",
       {"reverse-migrate", source(), target(), "--keep-network", "x", "alice", "bob"}},
      {"remove-user without db", {"remove-user", "alice"}},
      {"remove-user with an empty db", {"remove-user", "--db", "", "alice"}},
      {"jobs not a number", {"migrate", source(), target(), "--jobs", "abc", "alice"}},
      {"a source libpq cannot parse", {"migrate", "--source=hots=x", target(), "alice"}},
      {"plan without user", {"plan", source()}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Together with the empty stdout this keeps a usage error to a single message, without the
    // help text printed after it.
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("brindle: ")) << r.err;
  }
}

TEST_F(CliTest, MigrateMovesTheUserWhole) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  // Both snapshots must be taken before the move, which deletes alice from the source. Hers is
  // what the target is compared with afterwards, and bob's shows that a bystander in the same
  // tables is left alone.
  const std::string alice_before = snapshot_user(c, src, "alice");
  const std::string bob_before = snapshot_user(c, src, "bob");

  const auto r = brindle({"migrate", source(), target(), "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The time taken differs from run to run, so the ending that tells it is removed before the
  // exact comparison.
  EXPECT_EQ(without_done_in(r.out),
            "migrated \"alice\": 3 networks, 12 channels, 6 read receipts, 7 delivery receipts, "
            "4 web push subscriptions, 2 web push subscriptions without a network; verified\n");
  EXPECT_EQ(snapshot_user(c, dst, "alice"), alice_before);
  // For a user who is absent, the snapshot is this fixed line, so equality here proves that the
  // row is gone.
  EXPECT_EQ(snapshot_user(c, src, "alice"), "no user 'alice'\n");
  EXPECT_EQ(snapshot_user(c, src, "bob"), bob_before);
  EXPECT_EQ(snapshot_user(c, dst, "bob"), "no user 'bob'\n");
}

TEST_F(CliTest, ADeletionTheSourceIgnoresIsAFailureNotASuccess) {
  // A rule that swallows the deletion leaves the row in place: the move must
  // not commit a second copy and call it a success.
  seed(c, src, std::vector<SeedUser>{standard_user("alice")});
  // With DO INSTEAD NOTHING, PostgreSQL accepts the DELETE, removes no row and raises no error. A
  // move that looked only for an SQL error would take this for success.
  c.exec(src, R"(CREATE RULE keep_users AS ON DELETE TO "User" DO INSTEAD NOTHING)");
  const std::string before = snapshot_user(c, src, "alice");

  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("source: the user's row is still there after its deletion"), std::string::npos)
      << r.err;
  // The failure is found after the copy was made, so both sides count: the source row is
  // unchanged, and the target's copy must have been rolled back.
  EXPECT_EQ(snapshot_user(c, src, "alice"), before);
  EXPECT_EQ(snapshot_user(c, dst, "alice"), "no user 'alice'\n");

  // Finishing an interrupted move (the target already holds an equal copy)
  // checks the deletion the same way.
  seed(c, dst, std::vector<SeedUser>{standard_user("alice")});
  // The two rows were seeded separately, so created_at is set to one value in both to make the
  // copies equal. The rule on the source covers DELETE only, so this UPDATE takes effect there.
  for (const std::string& db : {src, dst})
    c.exec(db, R"(UPDATE "User" SET created_at = '2020-01-01 00:00:00+00' WHERE username = 'alice')");
  // Taken anew, because created_at was changed after the first snapshot.
  const std::string before_again = snapshot_user(c, src, "alice");
  const auto again = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(again.exit_code, 1) << again.err;
  // The "finishing the move" prefix shows that this run found the equal copy in the target and
  // went on from there, rather than failing in the same place as the first run.
  EXPECT_NE(again.err.find("finishing the move: source: the user's row is still there"), std::string::npos)
      << again.err;
  EXPECT_EQ(snapshot_user(c, src, "alice"), before_again);
}

TEST_F(CliTest, DatabasesComeFromTheEnvironmentToo) {
  seed(c, src, standard_user("alice"));
  const std::string before = snapshot_user(c, src, "alice");
  // Neither --source nor --target is given, so the move can succeed only if both variables are
  // read.
  const auto r =
      brindle({"migrate", "alice"}, {.env = {{"BRINDLE_SOURCE", conn(src)}, {"BRINDLE_TARGET", conn(dst)}}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(snapshot_user(c, dst, "alice"), before);
}

TEST_F(CliTest, ReverseMigrateKeepsTheChosenNetworkOnly) {
  struct Case {
    const char* name;
    std::string keep;
    // Counted from 1, in the order in which plan lists the networks: 1 is "oftc", 2 is "libera"
    // and 3 is the unnamed one.
    int position;  // of the kept network among alice's networks in the source
  };
  const std::vector<Case> cases = {
      {"by name", "libera", 2},
      {"by addr of an unnamed network", "irc+insecure://irc.example.org:6667", 3},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets databases of its own, since a successful move deletes alice from the source
    // and leaves her in the target.
    const std::string s = c.create_database_with_extras();
    const std::string d = c.create_database();
    seed(c, s, standard_user("alice"));
    const std::string kept = snapshot_user_network(c, s, "alice", k.position);

    const auto r = brindle(
        {"reverse-migrate", "--source=" + conn(s), "--target=" + conn(d), "--keep-network", k.keep, "alice"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("reverse-migrated \"alice\" keeping network ")) << r.out;
    // Alice has 3 networks and keeps 1, so 2 are deleted with her. They are not in the target, so
    // this line is where the user learns of the loss.
    EXPECT_NE(r.out.find("; verified; deleted from the source with the user: 2 networks, "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 web push subscriptions without a network"), std::string::npos) << r.out;
    // The kept network is the only one in the target, so it is at position 1 there, whatever its
    // position was in the source.
    EXPECT_EQ(snapshot_user_network(c, d, "alice", 1), kept);
    EXPECT_EQ(count(c, d, R"(SELECT count(*) FROM "Network")"), 1);
    // Subscriptions without a network belong to the user and not to the kept network, so a reverse
    // migration doesn't carry them.
    EXPECT_EQ(count(c, d, R"(SELECT count(*) FROM "WebPushSubscription" WHERE network IS NULL)"), 0);
    EXPECT_EQ(count(c, s, R"(SELECT count(*) FROM "User")"), 0);
  }
}

TEST_F(CliTest, NotFoundExitsWithItsCodeAndChangesNothing) {
  seed(c, src, standard_user("alice"));
  // One snapshot serves all the cases, because none of them may change anything.
  const std::string before = both_databases();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    // The expected start of stderr, or null where the exit code alone is checked.
    const char* message;
  };
  // Code 3 is for a missing user and 4 for a missing network. "Alice" and "Libera" differ from the
  // seeded names in case alone, so they show that names are matched exactly.
  const std::vector<Case> cases = {
      {"migrate: no such user",
       {"migrate", source(), target(), "zoe"},
       3,
       "brindle: \"zoe\": source: user \"zoe\" not found\n"},
      {"migrate: the name differs in case", {"migrate", source(), target(), "Alice"}, 3, nullptr},
      {"reverse: no such user",
       {"reverse-migrate", source(), target(), "--keep-network", "libera", "zoe"},
       3,
       nullptr},
      {"reverse: no such network",
       {"reverse-migrate", source(), target(), "--keep-network", "Libera", "alice"},
       4,
       "brindle: \"alice\": source: no network named or addressed \"Libera\"\n"},
      {"plan: no such user", {"plan", source(), "zoe"}, 3, nullptr},
      {"plan: no such network", {"plan", source(), "--keep-network", "efnet", "alice"}, 4, nullptr},
      {"remove-user: no such user",
       {"remove-user", "--db", conn(src), "zoe"},
       3,
       "brindle: user \"zoe\" not found; nothing was removed\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args);
    EXPECT_EQ(r.exit_code, k.code);
    EXPECT_EQ(r.out, "");
    // starts_with must not be given a null pointer, so the cases without a message skip this
    // check.
    if (k.message != nullptr) {
      EXPECT_TRUE(r.err.starts_with(k.message)) << r.err;
    }
    // Compared within the loop, so that the trace names the case that changed something.
    EXPECT_EQ(both_databases(), before);
  }
}

TEST_F(CliTest, DatabaseErrorsExitOne) {
  seed(c, src, standard_user("alice"));
  seed(c, dst, standard_user("alice"));  // both hold alice: nothing may change
  const std::string before = both_databases();
  // A host that is a directory makes libpq look for a Unix socket there, and port 1 picks a socket
  // name on which no server is expected. The password is included so that the messages can be
  // checked for hiding it.
  const std::string unreachable =
      "host=" + c.socket_dir() + " port=1 dbname=x password=" + std::string(conninfo_password);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
    bool shows_conninfo;
  };
  // The password was given last but comes first in the expected message, so the program prints the
  // parsed settings, not the caller's string.
  const std::vector<Case> cases = {
      {"target unreachable",
       {"migrate", source(), "--target=" + unreachable, "alice"},
       "brindle: \"alice\": cannot connect to the target (password=**** dbname=x host=",
       true},
      {"source unreachable",
       {"plan", "--source=" + unreachable, "alice"},
       "brindle: cannot connect to the source (",
       true},
      {"remove-user unreachable",
       {"remove-user", "--db", unreachable, "alice"},
       "brindle: cannot connect to the database (",
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with(k.message)) << r.err;
    if (k.shows_conninfo) {
      // The space after the stars matters: it shows that nothing of the password follows them.
      EXPECT_NE(r.err.find("password=**** "), std::string::npos) << r.err;
    }
    EXPECT_EQ(both_databases(), before);
  }
}

TEST_F(CliTest, PlanShowsWithoutWriting) {
  seed(c, src, standard_user("alice"));
  // These messages are rows that a move would leave behind, which the refusal checked below needs.
  seed_messages(c, src, "alice", 40);
  const std::string before = both_databases();

  const auto r = brindle({"plan", source(), "alice"});
  // A plan that foresees a refusal still exits with 0, because the plan itself succeeded. It also
  // needs no target.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  1. \"oftc\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"ircs://irc.libera.chat:6697\" disabled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  3. (unnamed)"), std::string::npos) << r.out;
  // The spaces are part of the check: counts are aligned to the right, so the 12 here and the 3 of
  // "MessageTarget" end in the same column.
  EXPECT_NE(r.out.find("  \"Channel\"                                     12\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  \"Message\"                                     40\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  \"MessageTarget\"                                3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  \"DeviceCertificate\"                            1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("migrate refuses while rows would be left behind"), std::string::npos) << r.out;

  // Giving --keep-network makes this the plan of a reverse migration, so the rows are split into
  // those moved and those deleted with the user.
  const auto j = brindle({"plan", source(), "--json", "--keep-network", "libera", "alice"});
  ASSERT_EQ(j.exit_code, 0) << j.err;
  const json doc = json::parse(j.out);
  EXPECT_EQ(doc["operation"], "reverse-migrate");
  ASSERT_EQ(doc["networks"].size(), 3u);
  EXPECT_EQ(doc["networks"][0]["name"], "oftc");
  EXPECT_EQ(doc["networks"][1]["kept"], true);
  // A network without a name is null in JSON, where the text for people says "(unnamed)".
  EXPECT_EQ(doc["networks"][2]["name"], nullptr);
  EXPECT_EQ(doc["networks"][2]["addr"], "irc+insecure://irc.example.org:6667");
  // The two groups add up to what alice has: 1 and 2 make 3 networks, and 3 and 9 make the 12
  // channels of the text plan.
  EXPECT_EQ(doc["moves"]["Network"], 1);
  EXPECT_EQ(doc["moves"]["Channel"], 3);
  EXPECT_EQ(doc["deleted_with_user"]["rows"]["Network"], 2);
  EXPECT_EQ(doc["deleted_with_user"]["rows"]["Channel"], 9);
  EXPECT_EQ(doc["deleted_with_user"]["rows"]["WebPushSubscription (no network)"], 2);
  EXPECT_EQ(doc["would_refuse"], true);
  // The quotes make each search match a whole JSON string, so "pass" isn't found inside a longer
  // name. Columns that hold secrets must not appear even as keys.
  for (const char* never :
       {"pass", "sasl_plain_password", "sasl_external_key", "sasl_external_cert", "certfp"})
    EXPECT_EQ(j.out.find(std::string("\"") + never + "\""), std::string::npos) << never;

  EXPECT_EQ(both_databases(), before);
}

TEST_F(CliTest, JsonResultsParse) {
  seed(c, src, standard_user("alice"));
  // One user exists and one doesn't, so a single run shows both kinds of result and the batch's
  // code 6.
  const auto ok = brindle({"migrate", source(), target(), "--json", "alice", "zoe"});
  EXPECT_EQ(ok.exit_code, 6);
  const json doc = json::parse(ok.out);
  EXPECT_EQ(doc["command"], "migrate");
  EXPECT_EQ(doc["exit_code"], 6);
  ASSERT_EQ(doc["results"].size(), 2u);
  const json& alice = doc["results"][0];
  EXPECT_EQ(alice["username"], "alice");
  EXPECT_EQ(alice["ok"], true);
  EXPECT_EQ(alice["state"], "moved");
  EXPECT_EQ(alice["verified"], true);
  EXPECT_EQ(alice["rows"]["Channel"], 12);
  EXPECT_EQ(alice["rows"]["WebPushSubscription (no network)"], 2);
  const json& zoe = doc["results"][1];
  EXPECT_EQ(zoe["ok"], false);
  // Each result has its own code, here the 3 that zoe alone would give, while the document's
  // exit_code is that of the whole run.
  EXPECT_EQ(zoe["exit_code"], 3);
  EXPECT_EQ(zoe["state"], "unchanged");
  EXPECT_EQ(doc["summary"]["succeeded"], 1);
  EXPECT_EQ(doc["summary"]["failed_users"], json::array({"zoe"}));
  EXPECT_EQ(doc["source"].get<std::string>().find(conninfo_password), std::string::npos);
  // Failures are still told on stderr.
  EXPECT_TRUE(ok.err.starts_with("brindle: \"zoe\": source: user \"zoe\" not found\n")) << ok.err;

  // This removes the copy that the migration above put into the target, so it has to come after
  // it.
  const auto removed = brindle({"remove-user", "--db", conn(dst), "--json", "alice"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  const json rdoc = json::parse(removed.out);
  EXPECT_EQ(rdoc["ok"], true);
  EXPECT_EQ(rdoc["rows"]["Network"], 3);
}

TEST_F(CliTest, RemoveUserDeletesOneUser) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  seed_messages(c, src, "alice", 5);
  const std::string bob = snapshot_user(c, src, "bob");
  const auto r = brindle({"remove-user", "--db", conn(src), "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // What follows "from" describes the database, which is made for the test, so the line is checked
  // in pieces.
  EXPECT_TRUE(r.out.starts_with("removed user \"alice\" from ")) << r.out;
  EXPECT_NE(r.out.find(": 3 networks, 12 channels, "), std::string::npos) << r.out;
  // Messages make migrate refuse, but remove-user deletes them with the user and lists them apart
  // from the tables a move carries.
  EXPECT_NE(r.out.find("; with it: \"DeviceCertificate\" 1, \"Message\" 5, \"MessageTarget\" 3"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(snapshot_user(c, src, "alice"), "no user 'alice'\n");
  EXPECT_EQ(snapshot_user(c, src, "bob"), bob);
}

}  // namespace
}  // namespace brindle::test
