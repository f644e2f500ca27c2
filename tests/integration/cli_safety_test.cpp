// What the brindle program adds to the library: all-or-nothing transactions,
// verification, refusing to leave rows behind, and never showing a secret.
#include "cli_fixture.hpp"
#include "support/faults.hpp"

#include <nlohmann/json.hpp>

#include <map>

namespace brindle::test {
namespace {

// A trigger that fails the third insert into `table`.
std::string fail_third_insert(std::string_view table) {
  // The count lives in a sequence because a rollback does not undo nextval. The row that draws 3
  // fails and rows drawing 4 or more pass, so a second run trips the fault again only after the
  // sequence is set back. The trigger fires for each row, so a single statement inserting four
  // rows fails at its third. The sequence and function names are fixed, so this can be installed
  // once per database.
  return "CREATE SEQUENCE fault_count;"
         "CREATE FUNCTION fault() RETURNS trigger AS $$ BEGIN "
         "IF nextval('fault_count') = 3 THEN RAISE EXCEPTION 'injected fault'; END IF; RETURN NEW; END $$ "
         "LANGUAGE plpgsql;"
         "CREATE TRIGGER fault BEFORE INSERT ON \"" +
         std::string(table) + "\" FOR EACH ROW EXECUTE FUNCTION fault();";
}

// The four commands run one after another on the same two databases. That works only because each
// failed run must leave both as they were: alice is still in the source for the next command, and
// one snapshot serves for every comparison.
TEST_F(CliTest, AFaultInTheTargetRollsBackBothDatabases) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  seed(c, dst, standard_user("carol"));  // the target is not empty; its rows must stay as they are
  // Installed after carol is seeded. Put in earlier, the trigger would count her channels too and
  // fail the seeding at the third one.
  c.exec(dst, fail_third_insert("Channel"));
  const std::string before = both_databases();

  // Pipelined (the default), the failure is found later than it happened and
  // is reported with its database and the failed statement: for migrate the
  // fifth the target was sent (the user, alice's three networks together,
  // then the first network's channels together); for reverse-migrate, which
  // copies one network, the third.
  const std::string pipelined =
      "target: server error P0001: injected fault (statement 5 of the pipeline, on Channel)";
  const std::string pipelined_one_network =
      "target: server error P0001: injected fault (statement 3 of the pipeline, on Channel)";
  // Sent one at a time, a statement's failure is known at once, so the message carries no position
  // in a pipeline and no table.
  const std::string one_by_one = "target: server error P0001: injected fault";
  for (const auto& [args, reported] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"migrate", source(), target(), "alice"}, pipelined},
           {{"reverse-migrate", source(), target(), "--keep-network", "irc+insecure://irc.example.org:6667",
             "alice"},
            pipelined_one_network},
           {{"migrate", source(), target(), "--no-pipeline", "alice"}, one_by_one},
           {{"reverse-migrate", source(), target(), "--no-pipeline", "--keep-network",
             "irc+insecure://irc.example.org:6667", "alice"},
            one_by_one},
       }) {
    // In both unpipelined cases the flag stands at index 3, right after the command and the two
    // connections. The label tells apart the two runs of each command.
    SCOPED_TRACE(args.front() + (args.size() > 4 && args[3] == "--no-pipeline" ? " --no-pipeline" : ""));
    // With false as the third argument, the next nextval returns 1 itself. Without this reset the
    // sequence would go on from where the previous run left it, past 3, and the later commands
    // would succeed.
    c.exec(dst, "SELECT setval('fault_count', 1, false)");
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Two lines are expected, in this order: the cause with the database it came from, then what
    // state the databases are in.
    EXPECT_EQ(r.err, "brindle: \"alice\": " + reported + "\n" +
                         "brindle: \"alice\": rolled back: neither database changed\n");
    EXPECT_EQ(both_databases(), before);
  }
}

// The same fault as in the test above, but here the rows written before it stay. The report must
// therefore say exactly what the target holds, and the counts queried at the end check that report
// against the database.
TEST_F(CliTest, WithoutATransactionAFaultLeavesWhatTheLibraryLeaves) {
  seed(c, src, standard_user("alice"));
  c.exec(dst, fail_third_insert("Channel"));
  // Only the source is compared as a whole, since the target is expected to change. The copy fails
  // before the deletion from the source is reached, so the source must come out identical.
  const std::string source_before = snapshot_database(c, src);

  const auto r = brindle({"migrate", source(), target(), "--no-transaction", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  // The first network has four channels: the third insert fails, so the
  // target keeps the user, one network and two channels.
  EXPECT_EQ(
      r.err,
      "brindle: \"alice\": target: server error P0001: injected fault\n"
      "brindle: \"alice\": nothing was rolled back (--no-transaction): the target keeps user \"alice\" with "
      "1 network, 2 channels; the source is unchanged and still holds the user\n");
  EXPECT_EQ(snapshot_database(c, src), source_before);
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User")"), 1);
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "Network")"), 1);
  // The first two channel inserts drew 1 and 2 and were kept; the third drew 3 and raised.
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "Channel")"), 2);
}

TEST_F(CliTest, WithoutATransactionASuccessIsTheLibrarysMigration) {
  seed(c, src, standard_user("alice"));
  // Taken before the run, because a successful move deletes the user from the source and leaves
  // nothing there to compare with.
  const std::string before = snapshot_user(c, src, "alice");
  const auto r = brindle({"migrate", source(), target(), "--no-transaction", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(without_done_in(r.out).ends_with("; verified; without a transaction\n")) << r.out;
  EXPECT_EQ(snapshot_user(c, dst, "alice"), before);
  // For a user who is not there, snapshot_user gives this sentence, so the check shows that alice
  // is gone from the source.
  EXPECT_EQ(snapshot_user(c, src, "alice"), "no user 'alice'\n");
}

// The trigger changes values but not the number of rows: 6 in the source and 6 in the target. A
// check that only counted rows would pass here, so this test holds verification to comparing
// contents.
TEST_F(CliTest, VerificationCatchesAChangedValue) {
  seed(c, src, standard_user("alice"));
  // The target quietly shifts every read receipt by one microsecond.
  c.exec(dst,
         "CREATE FUNCTION shift() RETURNS trigger AS $$ BEGIN "
         "NEW.timestamp := NEW.timestamp + interval '1 microsecond'; RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER shift BEFORE INSERT ON \"ReadReceipt\" FOR EACH ROW EXECUTE FUNCTION shift();");
  const std::string before = both_databases();

  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "brindle: \"alice\": verification failed: the target's copy differs from the source's in "
            "\"ReadReceipt\" (6 rows in the source, 6 in the target)\n"
            "brindle: \"alice\": rolled back: neither database changed\n");
  EXPECT_EQ(both_databases(), before);

  // Alice can be moved again because the first run was rolled back. The trigger is still in place,
  // so the target's copy differs as before, but with --no-verify the move succeeds and the
  // source's user is deleted.
  const auto unverified = brindle({"migrate", source(), target(), "--no-verify", "alice"});
  EXPECT_EQ(unverified.exit_code, 0) << unverified.err;
  EXPECT_TRUE(without_done_in(unverified.out).ends_with("; not verified\n")) << unverified.out;
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
}

// A BEFORE row trigger that returns NULL skips the insert without raising an error, so the copy
// seems to succeed and only verification notices 6 rows where the source had 7. By then the
// source's deletion has taken effect, and without a transaction it cannot be taken back.
TEST_F(CliTest, VerificationCatchesAMissingRowWithoutATransaction) {
  seed(c, src, standard_user("alice"));
  // The target silently drops one delivery receipt.
  c.exec(dst,
         "CREATE FUNCTION drop_one() RETURNS trigger AS $$ BEGIN "
         "IF NEW.internal_msgid = '101' THEN RETURN NULL; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER drop_one BEFORE INSERT ON \"DeliveryReceipt\" FOR EACH ROW EXECUTE FUNCTION "
         "drop_one();");
  const auto r = brindle({"migrate", source(), target(), "--no-transaction", "alice"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(
      r.err,
      "brindle: \"alice\": verification failed: the target's copy differs from the source's in "
      "\"DeliveryReceipt\" (7 rows in the source, 6 in the target)\n"
      "brindle: \"alice\": nothing could be rolled back (--no-transaction): the user was deleted from the "
      "source, and the target keeps the differing copy\n");
}

// The target is committed before the source. If the target's commit fails, the source can still be
// rolled back and nothing has moved. If the source's commit fails, the user exists twice rather
// than not at all, and running the command again resolves it.
TEST_F(CliTest, CommitFailuresAreToldExactly) {
  struct Case {
    const char* name;
    // Chooses the database that gets the faulty trigger, and later the one it is dropped from.
    bool on_source;
    const char* table;
    const char* event;
    const char* message;
    // The user counts expected right after the failed run, before the command is repeated: 1 and 0
    // when nothing moved, 1 and 1 when the target had already committed.
    long users_in_source;
    long users_in_target;
  };
  const std::vector<Case> cases = {
      {"the target's commit fails", false, "Channel", "INSERT",
       "brindle: \"alice\": committing the target failed: server error P0001: injected commit fault\n"
       "brindle: \"alice\": rolled back: neither database changed\n",
       1, 0},
      {"the source's commit fails", true, "User", "DELETE",
       "brindle: \"alice\": the target committed, but committing the source failed: server error P0001: "
       "injected "
       "commit fault\n"
       "brindle: \"alice\": user \"alice\" now exists in both databases: the target holds a complete copy "
       "(verified before it committed) and the source still holds the user; run the same command again to "
       "finish the move\n",
       1, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets its own pair of databases, since a case ends with alice moved and would leave
    // the next one a target that already has her.
    const std::string s = c.create_database_with_extras();
    const std::string d = c.create_database();
    seed(c, s, standard_user("alice"));
    // The reference for the whole case: the source after the failure, the target's copy if it
    // committed, and the target after the second run must all equal it.
    const std::string before = snapshot_user(c, s, "alice");
    c.exec(k.on_source ? s : d, fail_at_commit(k.table, k.event));

    const auto r = brindle({"migrate", "--source=" + conn(s), "--target=" + conn(d), "alice"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, k.message);
    EXPECT_EQ(count(c, s, R"(SELECT count(*) FROM "User")"), k.users_in_source);
    EXPECT_EQ(count(c, d, R"(SELECT count(*) FROM "User")"), k.users_in_target);
    EXPECT_EQ(snapshot_user(c, s, "alice"), before);
    if (k.users_in_target == 1) {
      EXPECT_EQ(snapshot_user(c, d, "alice"), before);
    }

    // The same command again finishes what was left, once the fault is gone.
    c.exec(k.on_source ? s : d, "DROP TRIGGER fault ON \"" + std::string(k.table) + "\"");
    const auto again = brindle({"migrate", "--source=" + conn(s), "--target=" + conn(d), "alice"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    // With a complete copy already in the target, the second run compares it with the source and
    // finishes the move. With an empty target, it migrates from the start and reports an ordinary
    // migration.
    if (k.users_in_target == 1) {
      EXPECT_TRUE(
          again.out.starts_with("finished an interrupted move of \"alice\": the target's copy equals "
                                "the source's (3 networks, "))
          << again.out;
    } else {
      EXPECT_TRUE(again.out.starts_with("migrated \"alice\": 3 networks, ")) << again.out;
    }
    EXPECT_EQ(count(c, s, R"(SELECT count(*) FROM "User")"), 0);
    EXPECT_EQ(snapshot_user(c, d, "alice"), before);
  }
}

// The refusal counts the rows of the user being moved and not whole tables: the source holds 37
// messages, but the 7 that are bob's do not appear in alice's 30.
TEST_F(CliTest, RowsLeftBehindAreRefusedUnlessAllowed) {
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  seed_messages(c, src, "alice", 30);
  seed_messages(c, src, "bob", 7);
  const std::string before = both_databases();

  // Both commands must refuse with the same text and the exit code of a failed verification. The
  // second line says that nothing was changed, not that something was rolled back.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"migrate", source(), target(), "alice"},
           {"reverse-migrate", source(), target(), "--keep-network", "oftc", "alice"},
       }) {
    SCOPED_TRACE(args.front());
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 5);
    EXPECT_EQ(
        r.err,
        "brindle: \"alice\": rows under this user would be left behind (\"DeviceCertificate\" 1, \"Message\" "
        "30, \"MessageTarget\" 3); give --allow-left-behind to move without them\n"
        "brindle: \"alice\": nothing was changed\n");
    EXPECT_EQ(both_databases(), before);
  }

  const std::string alice = snapshot_user(c, src, "alice");
  // The flag turns the refusal into a note: the same tables and counts now end the result line on
  // stdout, and the move goes ahead.
  const auto r = brindle({"migrate", source(), target(), "--allow-left-behind", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(without_done_in(r.out).ends_with(
      "; verified; left behind: \"DeviceCertificate\" 1, \"Message\" 30, \"MessageTarget\" 3\n"))
      << r.out;
  EXPECT_EQ(snapshot_user(c, dst, "alice"), alice);
  // The source's deletion took alice's history with it, and only hers.
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "Message")"), 7);
  // The one certificate left is bob's; alice's was deleted along with her.
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "DeviceCertificate")"), 1);
}

TEST_F(CliTest, LeftBehindFollowsForeignKeysTransitively) {
  // A table two steps below "Network", one referencing "User" by a two-column
  // key, and an oddly named one: all counted for their user only.
  c.exec(
      src,
      R"(ALTER TABLE "User" ADD UNIQUE (id, username);)"
      R"(CREATE TABLE "Pin" (id SERIAL PRIMARY KEY, message INTEGER REFERENCES "Message"(id) ON DELETE CASCADE);)"
      R"(CREATE TABLE "Odd ""name""; x" (id SERIAL PRIMARY KEY, uid INTEGER, uname VARCHAR(255),)"
      R"( FOREIGN KEY (uid, uname) REFERENCES "User"(id, username) ON DELETE CASCADE);)");
  seed(c, src, std::vector<SeedUser>{standard_user("alice"), standard_user("bob")});
  seed_messages(c, src, "alice", 4);
  seed_messages(c, src, "bob", 4);
  // Both inserts take rows from both users: 8 pins, of which 4 belong to alice's messages, and 2
  // rows in the odd table, of which 1 is hers. A count that missed the path back to the user would
  // show 8 and 2 below.
  c.exec(src, R"(INSERT INTO "Pin" (message) SELECT id FROM "Message";)"
              R"(INSERT INTO "Odd ""name""; x" (uid, uname) SELECT id, username FROM "User";)");

  // With the history left behind, every table is found; carried, the
  // history is no longer lost, but what references it still is.
  const auto r = brindle({"plan", source(), "--json", "--skip-history", "alice"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  std::map<std::string, int> rows;
  // Collected into a map so that the order of the tables in the JSON does not matter.
  for (const auto& t : doc["left_behind"]) rows[t["table"]] = t["rows"];
  // Tables are reported as quoted SQL identifiers, so a quote inside a name is doubled here as it
  // is in the CREATE TABLE above.
  EXPECT_EQ(rows, (std::map<std::string, int>{{"\"DeviceCertificate\"", 1},
                                              {"\"Message\"", 4},
                                              {"\"MessageTarget\"", 3},
                                              {"\"Odd \"\"name\"\"; x\"", 1},
                                              {"\"Pin\"", 4}}));
  const auto carried = brindle({"plan", source(), "--json", "alice"});
  ASSERT_EQ(carried.exit_code, 0) << carried.err;
  std::map<std::string, int> lost;
  // The parsed document needs a name of its own: looping directly over a member of a temporary
  // would leave the loop reading a destroyed object.
  const auto carried_doc = nlohmann::json::parse(carried.out);
  for (const auto& t : carried_doc["left_behind"]) lost[t["table"]] = t["rows"];
  EXPECT_EQ(lost, (std::map<std::string, int>{
                      {"\"DeviceCertificate\"", 1}, {"\"Odd \"\"name\"\"; x\"", 1}, {"\"Pin\"", 4}}));
}

TEST_F(CliTest, SecretsNeverShow) {
  seed(c, src, standard_user("alice"));
  // A target that refuses the first network by a check constraint: the
  // server's DETAIL would quote the failing row, passwords and all.
  c.exec(dst, R"(ALTER TABLE "Network" ADD CONSTRAINT no_secrets CHECK (pass NOT LIKE '%SECRET%'))");
  // The host part after the @ is left empty and the socket directory is given as the host
  // parameter, because its slashes would otherwise end the host part and be read as the start of
  // the database name.
  const std::string uri = "postgresql://postgres:" + std::string(conninfo_password) + "@/" + src +
                          "?host=" + c.socket_dir() + "&port=" + std::to_string(c.port());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    ProcessOptions options;
    int code;
  };
  // The cases cover the ways a password can come in: stored in a row, in a URI, in a key=value
  // string and in the environment. Port 1 makes the connection fail, and the quote before x is
  // never closed, so libpq rejects that string before connecting, which gives exit code 2 instead
  // of 1.
  const std::vector<Case> cases = {
      {"a failing row", {"migrate", source(), target(), "alice"}, {}, 1},
      {"a failing row in JSON", {"migrate", source(), target(), "--json", "alice"}, {}, 1},
      {"plan from a URI", {"plan", "--source=" + uri, "alice"}, {}, 0},
      {"plan as JSON", {"plan", "--source=" + uri, "--json", "alice"}, {}, 0},
      {"a URI that cannot connect",
       {"plan",
        "--source=postgresql://postgres:" + std::string(conninfo_password) + "@/x?host=" + c.socket_dir() +
            "&port=1",
        "alice"},
       {},
       1},
      {"a connection string libpq cannot parse",
       {"plan", "--source=password=" + std::string(conninfo_password) + " 'x", "alice"},
       {},
       2},
      {"PGPASSWORD",
       {"plan", "--source=host=" + c.socket_dir() + " port=1", "alice"},
       {.env = {{"PGPASSWORD", "pgpassword-SECRET"}}},
       1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args, k.options);  // checks stdout and stderr for secrets
    EXPECT_EQ(r.exit_code, k.code) << r.err;
  }
  // The failing migration is run once more to check that hiding the values still leaves a usable
  // message: the violated constraint is named, and the reader is told that the row was withheld.
  // Alice is still in the source because the earlier attempts were rolled back.
  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_NE(r.err.find("constraint: no_secrets"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(the failing row's values are not shown)"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace brindle::test
