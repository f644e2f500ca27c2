// `brindle plan` given a target: what it finds there, and the outcome it
// predicts, checked against what the move then does to the same databases.
#include "cli_fixture.hpp"
#include "support/soju_full_schema.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace brindle::test {
namespace {

using nlohmann::json;

// The target's sasl_mechanism type without 'EXTERNAL', which alice's libera network uses.
constexpr const char* plain_only = R"(
  ALTER TABLE "Network" ALTER COLUMN sasl_mechanism TYPE text;
  DROP TYPE sasl_mechanism;
  CREATE TYPE sasl_mechanism AS ENUM ('PLAIN');
  ALTER TABLE "Network" ALTER COLUMN sasl_mechanism TYPE sasl_mechanism USING sasl_mechanism::sasl_mechanism;)";

// For the older layout, so it names only the user and the fingerprint. In a raw literal the
// backslash reaches PostgreSQL as written, which reads \xbeef as hex bytes.
constexpr const char* alice_certificate =
    R"(INSERT INTO "DeviceCertificate" ("user", fingerprint) SELECT id, '\xbeef' FROM "User" WHERE username = 'alice')";

// The same fingerprint under `user`, in today's schema.
std::string certificate_of(const std::string& user) {
  // Since the fingerprint is the same for every user, giving one certificate to alice in the
  // source and one to bob in the target is enough for a clash. The user must exist already:
  // otherwise the SELECT finds no row and nothing is inserted, without an error.
  return R"(INSERT INTO "DeviceCertificate" ("user", label, fingerprint, last_used, last_ip) )"
         R"(SELECT id, 'phone', '\xbeef', now(), '::1' FROM "User" WHERE username = ')" +
         user + "'";
}

// Where alice is before the plan and the move.
enum class Start {
  source,  // only in the source
  both,    // moved, then the source restored: an interrupted move's end
  target,  // moved already
  // The plan has no copy to compare here, so this is the one start for which its JSON may come
  // without an outcome.
  neither,
};

// Runs each case on a fresh pair of databases: put alice where the case starts, apply its setup,
// take a snapshot, plan as text and as JSON, check that the snapshot still holds, then really move
// with the same options. The plan and the move are held to the same exit code and state, so a
// prediction that drifts from what the move does fails here.
TEST_F(CliTest, PlanWithATargetPredictsWhatTheMoveDoes) {
  using Setup = std::function<void(const std::string& source, const std::string& target)>;
  // Filled by position. The last two members have defaults, so most cases stop at lines; one that
  // needs before_move but no revoked privilege passes "" in between.
  struct Case {
    const char* name;
    Start start;
    bool full;    // both of today's schema; else the source with older history tables, the target without
    Setup setup;  // after alice is where `start` says
    std::vector<std::string> options;  // given to the plan and to the move
    // Expected three times: from the plan as text, from the plan as JSON and from the move.
    int code;
    const char* state;               // the move's JSON state, as the plan predicts it
    // Each entry needs to match only the start of an output line. An empty list skips the check of
    // the text.
    std::vector<std::string> lines;  // shown by the plan, in this order, from "target: " on
    // The words between REVOKE and FROM, such as INSERT ON "Channel". When empty, the target is
    // reached with its usual connection string and no role is created.
    std::string target_revoke = {};  // privileges taken from the target's role
    Setup before_move = {};          // on the source, before a move of Start::both or Start::target
  };
  // A function that does nothing, not an empty one: setup is called without a check, and calling
  // an empty std::function throws. before_move is tested first and may stay empty.
  const Setup none = [](const std::string&, const std::string&) {};
  auto on_target = [&](std::string sql) -> Setup {
    // sql is captured by value because the returned function runs in the loop below, long after
    // on_target's parameter is gone.
    return [this, sql](const std::string&, const std::string& d) { c.exec(d, sql); };
  };
  // In this table code and state go together: 0 with "moved", "finished" or "already_moved", 1
  // with "rolled_back", 3 with "unchanged", and 5 with "unchanged" or "in_both_differing".
  const std::vector<Case> cases = {
      {"a target that takes the user",
       Start::source,
       false,
       none,
       {},
       0,
       "moved",
       {"servers: source PostgreSQL 15", "user \"alice\": not in the target",
        "not carried, one database lacks it: \"MessageTarget\" (not in the target), \"Message\" (not in the "
        "target)",
        "a move would succeed"}},
      {"an interrupted move's copy, equal",
       Start::both,
       false,
       none,
       {},
       0,
       "finished",
       {"user \"alice\": in the target too, its copy equal to the source's",
        "a move would finish an interrupted move: the target's copy equals the source's, so it would delete "
        "the user from the source"}},
      {"an interrupted move's copy, its message ids rewritten",
       Start::both,
       true,
       none,
       {},
       0,
       "finished",
       {"user \"alice\": in the target too, its copy equal to the source's"},
       "",
       [this](const std::string& s, const std::string&) {
         // The id is looked up because the message id built below contains it, and the database
         // assigned it when alice was seeded.
         const int oftc =
             std::stoi(*c.rows(s, R"(SELECT id FROM "Network" WHERE name = 'oftc')").at(0).at(0));
         const auto seeded = seed_history(c, s, oftc,
                                          {{"#oftc",
                                            false,
                                            false,
                                            false,
                                            {{"m1", "2024-01-01 00:00:00+00", "n!u@h", Value("one")},
                                             {"m2", "2024-01-01 00:00:01+00", "n!u@h", Value("two")}}}});
         // Points the phone's receipt at the second message, m2, by the ids it has in the source.
         // The move rewrites such an id for the target, so the two copies differ as text, and the
         // plan must still call them equal. This runs before the source is copied, so the restored
         // source holds the receipt too.
         c.exec(s,
                R"(UPDATE "DeliveryReceipt" SET internal_msgid = $1 WHERE network = $2 AND client = 'phone')",
                {db_message_id(oftc, "#oftc", seeded.at(0).message_ids.at(1)), std::to_string(oftc)});
       }},
      {"an interrupted move's copy, changed since",
       Start::both,
       false,
       on_target(R"(UPDATE "Channel" SET key = 'changed' WHERE name = '#oftc')"),
       {},
       5,
       "in_both_differing",
       {"user \"alice\": in the target too, its copy differing in \"Channel\"",
        "a move would fail (exit 5): the target already holds this user, and its copy differs from the "
        "source's in \"Channel\""}},
      {"moved already",
       Start::target,
       false,
       none,
       {},
       0,
       "already_moved",
       {"user \"alice\": only in the target", "a move would find the user already moved: nothing to do"}},
      {"in neither", Start::neither, false, none, {}, 3, "unchanged", {}},
      {"a target lacking a column a move writes",
       Start::source,
       false,
       on_target(R"(ALTER TABLE "Channel" DROP COLUMN detach_on)"),
       {},
       1,
       "rolled_back",
       {"the target lacks, and a move writes: \"Channel\".detach_on",
        "a move would fail (exit 1): the target lacks \"Channel\".detach_on"}},
      {"a target lacking a table a move writes",
       Start::source,
       false,
       on_target(R"(DROP TABLE "ReadReceipt")"),
       {},
       1,
       "rolled_back",
       {"the target lacks, and a move writes: \"ReadReceipt\"",
        "a move would fail (exit 1): the target lacks \"ReadReceipt\""}},
      {"a target requiring a column a move does not write",
       Start::source,
       false,
       on_target(R"(ALTER TABLE "Network" ADD COLUMN notes text NOT NULL)"),
       {},
       1,
       "rolled_back",
       {"the target requires, and a move does not write: \"Network\".notes",
        "a move would fail (exit 1): the target requires \"Network\".notes"}},
      {"values the target's columns refuse",
       Start::source,
       false,
       on_target(R"(ALTER TABLE "Network" ALTER COLUMN name SET NOT NULL;)"
                 R"(ALTER TABLE "Channel" ALTER COLUMN name TYPE varchar(6))"),
       {},
       1,
       "rolled_back",
       {"values the target's columns refuse: \"Network\".name NULL (1 row), \"Channel\".name longer than 6 "
        "characters (3 rows)"}},
      {"a label the target's enum lacks",
       Start::source,
       false,
       on_target(plain_only),
       {},
       1,
       "rolled_back",
       {"labels the target's enumerated types lack: \"Network\".sasl_mechanism 'EXTERNAL' (1 row)",
        "a move would fail (exit 1): the target does not know the labels \"Network\".sasl_mechanism "
        "'EXTERNAL'"}},
      {"that label on a network a reverse move leaves",
       Start::source,
       false,
       on_target(plain_only),
       {"--keep-network", "oftc"},
       0,
       "moved",
       {"a move would succeed"}},
      {"a device certificate another user of the target has",
       Start::source,
       true,
       [this](const std::string& s, const std::string& d) {
         c.exec(s, certificate_of("alice"));
         // bob comes before his certificate, whose INSERT takes the user's id from "User".
         seed(c, d, standard_user("bob"));
         c.exec(d, certificate_of("bob"));
       },
       {},
       1,
       "rolled_back",
       {"already in the target by its unique index \"DeviceCertificate_fingerprint_key\": "
        "\"DeviceCertificate\" (fingerprint) 1 row",
        "a move would fail (exit 1): the target already holds 1 of the user's \"DeviceCertificate\" "
        "(fingerprint)"}},
      {"a subscription endpoint unique across the target's users",
       Start::source,
       false,
       [this](const std::string& s, const std::string& d) {
         seed(c, d, standard_user("bob"));
         // Copying a single endpoint of alice's onto a single row of bob's makes exactly one
         // clash, the "1 row" the plan must report.
         const Rows endpoint = c.rows(s, R"(SELECT min(endpoint) FROM "WebPushSubscription")");
         c.exec(d,
                R"(UPDATE "WebPushSubscription" SET endpoint = $1 WHERE id = (SELECT min(id) FROM )"
                R"("WebPushSubscription"))",
                {endpoint.at(0).at(0)});
         // The index covers the endpoint alone, without the user, so rows of two different users
         // can collide in it. Its lower-case name is expected without quotes, unlike
         // "DeviceCertificate_fingerprint_key".
         c.exec(d, R"(CREATE UNIQUE INDEX endpoint_once ON "WebPushSubscription" (endpoint))");
       },
       {},
       1,
       "rolled_back",
       {"already in the target by its unique index endpoint_once: \"WebPushSubscription\" (endpoint) 1 row"}},
      {"rows that would be left behind",
       Start::source,
       false,
       [this](const std::string& s, const std::string&) { c.exec(s, alice_certificate); },
       {},
       5,
       "unchanged",
       {"a move would fail (exit 5): rows under this user would be left behind (\"DeviceCertificate\" 1); "
        "give --allow-left-behind to move without them"}},
      {"rows left behind, allowed",
       Start::source,
       false,
       [this](const std::string& s, const std::string&) { c.exec(s, alice_certificate); },
       {"--allow-left-behind"},
       0,
       "moved",
       {"a move would succeed"}},
      {"a target that takes no writes",
       Start::source,
       false,
       [this](const std::string&, const std::string& d) {
         // A database's default setting applies to sessions opened after it, so the plan and the
         // move, which connect later, both meet a target that is read-only by default.
         c.exec(d, "ALTER DATABASE " + d + " SET default_transaction_read_only = on");
       },
       {},
       1,
       "rolled_back",
       {"the servers would refuse: target: does not accept writes (a standby, or "
        "default_transaction_read_only)",
        "a move would fail (exit 1): the servers would refuse: target: does not accept writes"}},
      {"a target role that may not insert channels",
       Start::source,
       false,
       none,
       {},
       1,
       "rolled_back",
       {"the servers would refuse: target: no INSERT on \"Channel\"",
        "a move would fail (exit 1): the servers would refuse: target: no INSERT on \"Channel\""},
       R"(INSERT ON "Channel")"},
      {"a target role that may not number networks",
       Start::source,
       false,
       none,
       {},
       1,
       "rolled_back",
       {"the servers would refuse: target: no USAGE on the sequence public.\"Network_id_seq\""},
       R"(ALL ON SEQUENCE "Network_id_seq")"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Both kinds of pair are created anew for each case, since setups alter tables and moves
    // delete alice.
    std::string s = k.full ? create_full_soju_database(c) : c.create_database_with_extras();
    const std::string d = k.full ? create_full_soju_database(c) : c.create_database();
    // Even a case that starts with alice in the target seeds the source: the real move below
    // brings her over, so the target holds what a move writes and not a second seeding.
    if (k.start != Start::neither) seed(c, s, standard_user("alice"));
    if (k.before_move) k.before_move(s, d);
    if (k.start == Start::both || k.start == Start::target) {
      // The copy has to be taken before the move, which deletes alice from the source.
      // Start::target needs none, as its source is meant to end up without her.
      const std::string before = k.start == Start::both ? c.copy_database(s) : std::string();
      // Without this move the case would test some other start, so a failure ends the test here.
      ASSERT_EQ(brindle({"migrate", "--source=" + conn(s), "--target=" + conn(d), "alice"}).exit_code, 0);
      // Continuing with the copy as the source puts alice in both databases, as if the move had
      // stopped before its deletion.
      if (!before.empty()) s = before;
    }
    // Only now is alice in her place, so a setup can change the target's copy of her, as the case
    // with the changed channel key does.
    k.setup(s, d);
    // Taken after the setup, so that any later difference comes from the plan.
    const std::string databases = snapshot_database(c, s) + "----\n" + snapshot_database(c, d);
    std::string to = conn(d);
    if (!k.target_revoke.empty()) {
      // A role of its own, allowed everything a move needs but what the case takes.
      const std::string role = "mover_" + d;
      // Roles belong to the whole cluster and not to one database, so the database's name in the
      // role keeps the cases apart. Everything is granted first and the case's privilege revoked
      // last, which leaves exactly that one missing.
      c.exec(d, "CREATE ROLE " + role + " LOGIN; GRANT ALL ON ALL TABLES IN SCHEMA public TO " + role +
                    "; GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + role + "; REVOKE " +
                    k.target_revoke + " FROM " + role);
      // Only the target connection uses this role; the source keeps its usual one.
      to += " user=" + role;
    }
    std::vector<std::string> args = {"--source=" + conn(s), "--target=" + to};
    args.insert(args.end(), k.options.begin(), k.options.end());
    // Builds the command line for both plan and move, so the two cannot differ in databases or
    // options. The user's name goes last.
    auto with = [&](std::vector<std::string> first, bool json) {
      first.insert(first.end(), args.begin(), args.end());
      if (json) first.push_back("--json");
      first.push_back("alice");
      return first;
    };

    const auto plan = brindle(with({"plan"}, false));
    EXPECT_EQ(plan.exit_code, k.code) << plan.out << plan.err;
    // The search starts at the target's part of the output, so that a similar line about the
    // source cannot satisfy a case.
    std::size_t at = k.lines.empty() ? 0 : plan.out.find("\ntarget: ");
    if (!k.lines.empty()) {
      ASSERT_NE(at, std::string::npos) << plan.out;
    }
    for (const auto& line : k.lines) {
      // The leading newline ties the match to the start of a line, and searching on from the
      // previous match enforces the order. After a miss at is npos, so the lines after it are
      // reported as missing too.
      at = plan.out.find("\n" + line, at);
      EXPECT_NE(at, std::string::npos) << "no line \"" << line << "\" in its place:\n" << plan.out;
    }
    const auto planned = brindle(with({"plan"}, true));
    EXPECT_EQ(planned.exit_code, k.code) << planned.err;
    const json doc = json::parse(planned.out);
    EXPECT_EQ(doc["exit_code"], k.code);
    // The outcome may be absent only when alice is in neither database; the else branch fails any
    // other case without one.
    if (doc.contains("outcome")) {
      EXPECT_EQ(doc["outcome"]["state"], std::string(k.state));
      EXPECT_EQ(doc["would_succeed"], k.code == 0);
      // True for both starts that ran a move beforehand, whatever the setup changed in the copy
      // since.
      EXPECT_EQ(doc["target"]["user_in_target"], k.start == Start::both || k.start == Start::target);
    } else {
      EXPECT_EQ(k.start, Start::neither) << planned.out;
    }
    // Must stand before the move, which is allowed to change both databases.
    EXPECT_EQ(snapshot_database(c, s) + "----\n" + snapshot_database(c, d), databases) << "the plan wrote";

    // The option that keeps a network selects reverse-migrate; plan takes the same option under
    // its one name.
    const bool reverse = std::find(k.options.begin(), k.options.end(), "--keep-network") != k.options.end();
    const auto moved = brindle(with({reverse ? "reverse-migrate" : "migrate"}, true));
    EXPECT_EQ(moved.exit_code, k.code) << moved.out << moved.err;
    // One user is named on the command line, so the first result is alice's.
    const json result = json::parse(moved.out)["results"][0];
    EXPECT_EQ(result["state"], std::string(k.state)) << moved.out;
  }
}

// The same source gives exit 5 with a target and 0 without: the certificate that would be left
// behind matters only once a move can be predicted. BRINDLE_TARGET alone is enough to turn the
// target's checks on.
TEST_F(CliTest, PlanTakesItsTargetFromTheEnvironmentAndOtherwiseReadsTheSourceOnly) {
  seed(c, src, standard_user("alice"));
  c.exec(src, alice_certificate);  // left behind: only a move, and a plan with a target, refuse
  const auto with_env = brindle({"plan", source(), "alice"}, {.env = {{"BRINDLE_TARGET", conn(dst)}}});
  EXPECT_EQ(with_env.exit_code, 5) << with_env.err;
  EXPECT_NE(with_env.out.find("\ntarget: "), std::string::npos) << with_env.out;
  const auto without = brindle({"plan", source(), "alice"});
  EXPECT_EQ(without.exit_code, 0) << without.err;
  EXPECT_EQ(without.out.find("\ntarget: "), std::string::npos) << without.out;
  // The JSON leaves the key out altogether instead of giving it an empty value.
  EXPECT_EQ(json::parse(brindle({"plan", source(), "--json", "alice"}).out).count("target"), 0u);
}

TEST_F(CliTest, APlanWhoseTargetCannotBeReachedSaysSo) {
  seed(c, src, standard_user("alice"));
  // A directory as host makes libpq look for a Unix socket there, and the port is part of the
  // socket's name. The directory is the running server's own, so only the port is wrong. The
  // source can be reached, and the error must name the target.
  const auto r = brindle({"plan", source(), "--target=host=" + c.socket_dir() + " port=1", "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("brindle: cannot connect to the target (")) << r.err;
}

TEST_F(CliTest, OneDatabaseNamedAsBothSourceAndTargetIsRefused) {
  // Found "in both, equal", the user would be deleted as the end of an interrupted move.
  seed(c, src, standard_user("alice"));
  // One snapshot covers both sides here. Comparing it after each run shows that alice was not
  // deleted.
  const std::string before = snapshot_database(c, src);
  const std::string same = "--target=" + conn(src);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // The last case adds a connection parameter, so the two strings differ while the database is the
  // same: comparing the strings alone would let it through.
  const std::vector<Case> cases = {
      {"plan", {"plan", source(), same, "alice"}},
      {"migrate", {"migrate", source(), same, "alice"}},
      {"migrate without a transaction", {"migrate", source(), same, "--no-transaction", "alice"}},
      {"reverse-migrate", {"reverse-migrate", source(), same, "--keep-network", "oftc", "alice"}},
      {"another spelling of it",
       {"migrate", source(), "--target=" + conn(src) + " application_name=x", "alice"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto r = brindle(k.args);
    // Each command refuses with the same code, 2, which no case of the prediction table above
    // expects.
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("the source and the target are the same database"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot_database(c, src), before);
  }
  // Another database of the same server is another database.
  EXPECT_EQ(brindle({"migrate", source(), target(), "alice"}).exit_code, 0);
}

}  // namespace
}  // namespace brindle::test
