// A complete move through the program: message history, device
// certificates and the user's own timestamps carried on soju's full schema,
// message ids rewritten, older schemas, --skip-history, a refused row, and
// moves whose commits were interrupted finished with their ids rewritten.
#include "cli_fixture.hpp"
#include "support/cluster.hpp"
#include "support/faults.hpp"
#include "support/process.hpp"
#include "support/relay.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"

#include "migrate/message_id.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace brindle::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace message_id = migrate::message_id;

// Carried rows as text, ids left out: rows under networks by the network's
// position, messages in id order within each target.
constexpr std::string_view messages_sql = R"(
WITH nets AS (SELECT n.id, row_number() OVER (ORDER BY n.id) AS pos FROM "Network" n
              JOIN "User" u ON n."user" = u.id WHERE u.username = $1)
SELECT nets.pos::text, mt.target, m.raw, m.time::text, m.sender, m.text, m.text_search::text
FROM "Message" m JOIN "MessageTarget" mt ON m.target = mt.id JOIN nets ON mt.network = nets.id
ORDER BY nets.pos, mt.target, m.id)";
// Positions count from 1 within the user's networks, so they can be compared although the ids
// differ. A reverse move that keeps only oftc turns its position from 2 into 1.
constexpr std::string_view targets_sql = R"(
WITH nets AS (SELECT n.id, row_number() OVER (ORDER BY n.id) AS pos FROM "Network" n
              JOIN "User" u ON n."user" = u.id WHERE u.username = $1)
SELECT nets.pos::text, t.target, t.pinned::text, t.muted::text, t.blocked::text
FROM "MessageTarget" t JOIN nets ON t.network = nets.id ORDER BY nets.pos, t.target)";
// Hex lets fingerprints with zero bytes or bytes that are not valid text be compared as strings.
constexpr std::string_view certificates_sql = R"(
SELECT d.label, encode(d.fingerprint, 'hex'), d.last_used::text, d.last_ip FROM "DeviceCertificate" d
JOIN "User" u ON d."user" = u.id WHERE u.username = $1 ORDER BY d.label)";
constexpr std::string_view user_times_sql =
    R"(SELECT created_at::text, downstream_interacted_at::text FROM "User" WHERE username = $1)";

// Message ids are known only once messages exist, so the receipts start as "placeholder" and
// seed_carol fills them in. There are eight receipts under libera and one under oftc, the 9 rows
// the verification errors below report, and two channels, the 2 rows reported for "Channel".
SeedUser history_user(std::string name) {
  SeedUser u;
  u.username = std::move(name);
  SeedNetwork a;
  a.name = "libera";
  a.addr = "ircs://irc.libera.chat:6697";
  a.channels = {{.name = "#soju", .detached = true}, {.name = "#plain"}};
  a.delivery_receipts = {{"#soju", "phone", "placeholder"},  {"#soju", "laptop", "placeholder"},
                         {"#soju", "tablet", "placeholder"}, {"bob", "phone", "placeholder"},
                         {"#gone", "phone", "placeholder"},  {"#soju", "free", "placeholder"},
                         {"#soju", "empty", "placeholder"},  {"#soju", "fs", "placeholder"}};
  SeedNetwork b;
  b.name = "oftc";
  b.addr = "ircs://irc.oftc.net:6697";
  b.delivery_receipts = {{"#oftc", "phone", "placeholder"}};
  u.networks = {a, b};
  return u;
}

// `text` is a Value so that NULL (std::nullopt) and the empty string stay two different things.
SeedMessage msg(std::string raw, std::string time, Value text) {
  return {std::move(raw), std::move(time), "nick!u@h", std::move(text)};
}

// Every test gets two new databases with soju's full schema. `src` and `dst` are plain members
// that a test may replace: those that loop over cases create a new pair for each, and the helpers
// always work on the current one.
class HistoryTest : public ProgramTest {
 protected:
  Cluster& c = cluster();
  std::string src = create_full_soju_database(c);
  std::string dst = create_full_soju_database(c);

  // The databases are passed in the environment, and an option in `args` such as `--target=` takes
  // precedence over it. One test uses that to put a relay in front of the target.
  ProcessResult brindle(std::vector<std::string> args) const {
    return brindle_on(c.conninfo(src), c.conninfo(dst), std::move(args));
  }
  static ProcessResult brindle_on(std::string source, std::string target, std::vector<std::string> args) {
    ProcessOptions options;
    options.env = {{"BRINDLE_SOURCE", std::move(source)}, {"BRINDLE_TARGET", std::move(target)}};
    return run_process(command(std::move(args)), options);
  }

  // What the target holds after `args` ran uninterrupted on block-for-block
  // copies of both databases: the same ids, so the same rewritten message ids.
  std::string clean_run(const std::vector<std::string>& args) {
    // Has to be called before the real run, while both databases are still in their starting
    // state. The run works on the copies, so `src` and `dst` stay as they are.
    const std::string s = c.copy_database(src), d = c.copy_database(dst);
    const auto r = brindle_on(c.conninfo(s), c.conninfo(d), args);
    // EXPECT and not ASSERT, which returns without a value and so cannot be used in a function
    // that returns a string.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return snapshot_database(c, d);
  }

  // Runs `args` with the source's COMMIT failing after the target's: the
  // target then holds the user with its message ids rewritten, and the source
  // still holds the original.
  ProcessResult interrupted_after_the_targets_commit(const std::vector<std::string>& args) {
    c.exec(src, fail_at_commit("User", "DELETE"));
    auto r = brindle(args);
    // The trigger goes again so that a second run can delete the user. `fault` is the name
    // fail_at_commit gave it.
    c.exec(src, R"(DROP TRIGGER fault ON "User")");
    return r;
  }

  // `db` must hold carol with her libera network: the first row is read without asking whether
  // there is one.
  int libera_id(std::string_view db) {
    return std::stoi(*c.rows(db, R"(SELECT n.id FROM "Network" n JOIN "User" u ON n."user" = u.id )"
                                 R"(WHERE u.username = 'carol' AND n.name = 'libera')")[0][0]);
  }

  // carol: two networks with history, including edge values, receipts whose
  // ids name messages, a pruned message, other kinds of ids and free text.
  struct Seeded {
    // Qualified because the struct being defined hides the outer Seeded.
    test::Seeded user;
    std::vector<SeededTarget> libera, oftc;
  };
  // The order matters. Messages are seeded first because receipts and the detached channel are set
  // from their ids; m3 is deleted last because the laptop's receipt needs its id before it goes.
  Seeded seed_carol(std::string_view db) {
    Seeded s;
    s.user = seed(c, db, history_user("carol"));
    const int libera = s.user.network_ids[0], oftc = s.user.network_ids[1];
    // m1 and m2 lie one microsecond apart, m2 has an empty text, and others hold an infinite time,
    // non-ASCII letters or a tab: values that are lost or changed if a step rounds, converts or
    // fails to escape them.
    s.libera = seed_history(
        c, db, libera,
        {{.target = "#soju",
          .pinned = true,
          .messages = {msg("m1", "2024-01-01 00:00:00.000001+00", "Hello World"),
                       msg("m2", "2024-01-01 00:00:00.000002+00", ""),
                       msg("m3 pruned", "infinity", std::nullopt), msg("m4", "-infinity", "ünïcødé ✓"),
                       msg("m5", "1999-12-31 23:59:59.999999+00", "tab\there")}},
         {.target = "bob",
          .muted = true,
          .blocked = true,
          .messages = {msg("b1", "2024-05-05 05:05:05+00", "hi")}}});
    s.oftc = seed_history(c, db, oftc,
                          {{.target = "#oftc", .messages = {msg("o1", "2024-02-02 02:02:02+00", "x")}}});
    // More messages of other users between, so ids do not line up.
    const auto other = seed(c, db, history_user("dave"));
    seed_bulk_history(c, db, other.network_ids[0], {"#soju", "#other"}, 20);
    seed_bulk_history(c, db, libera, {"#soju"}, 3);  // after m5, interleaved with dave's
    // The length is given because the fingerprint starts with a zero byte, at which a string made
    // from the bare literal would end. The second certificate has an empty label and address and
    // an infinite time.
    seed_device_certificates(
        c, db, s.user.user_id,
        {{"laptop", std::string("\x00\x01\xff\x00", 4), "2024-03-03 03:03:03.333333+00", "192.0.2.1"},
         {"", std::string(32, '\x7f'), "infinity", ""}});
    // Values no default would produce, so a target that filled in its own times would show.
    c.exec(db, R"(UPDATE "User" SET created_at = '2020-02-29 12:34:56.789012+00', )"
               R"(downstream_interacted_at = 'infinity' WHERE username = 'carol')");

    // `message_ids` follows the order of the seeded list, so index 1 is m2 and index 3 is m4.
    const int m2 = s.libera[0].message_ids[1], m3 = s.libera[0].message_ids[2];
    const int m4 = s.libera[0].message_ids[3];
    // The network is part of the condition because dave is seeded from the same description and
    // has receipts for the same clients and targets.
    auto set_receipt = [&](std::string_view client, std::string_view target, const std::string& id) {
      c.exec(
          db,
          R"(UPDATE "DeliveryReceipt" SET internal_msgid = $1 WHERE client = $2 AND target = $3 AND network = $4)",
          {id, std::string(client), std::string(target), std::to_string(libera)});
    };
    set_receipt("phone", "#soju", db_message_id(libera, "#soju", m2));
    set_receipt("laptop", "#soju", db_message_id(libera, "#soju", m3));  // m3 is pruned below
    // One below m1's id: it names none of carol's messages, and all of them in #soju come after
    // it.
    set_receipt("tablet", "#soju",
                db_message_id(libera, "#soju", s.libera[0].message_ids[0] - 1));  // before all
    set_receipt("phone", "bob", db_message_id(libera, "bob", s.libera[1].message_ids[0]));
    set_receipt("phone", "#gone", db_message_id(libera, "#gone", 12345));  // no such target
    set_receipt("free", "#soju", "not an id, just text");
    set_receipt("empty", "#soju", "");
    // An id of another type, which holds a date and a number instead of a message's row. Its
    // target exists, so only the type keeps it from being mapped to a message.
    set_receipt(
        "fs", "#soju",
        message_id::encode(
            {.network = libera, .target = "#soju", .type = message_id::Type::fs, .fs = {2024, 1, 1, 77}}));
    // No client is named: oftc has a single receipt.
    c.exec(db, R"(UPDATE "DeliveryReceipt" SET internal_msgid = $1 WHERE network = $2)",
           {db_message_id(oftc, "#oftc", s.oftc[0].message_ids[0]), std::to_string(oftc)});
    c.exec(db, R"(UPDATE "Channel" SET detached_internal_msgid = $1 WHERE name = '#soju' AND network = $2)",
           {db_message_id(libera, "#soju", m4), std::to_string(libera)});
    c.exec(db, R"(DELETE FROM "Message" WHERE id = $1)", {std::to_string(m3)});
    return s;
  }

  Rows carried(std::string_view db, std::string_view sql) { return c.rows(db, sql, {"carol"}); }

  // The lookup goes by client and target without the network, which is enough because carol's two
  // networks share no target. at() throws when there is no such receipt, so the test fails there
  // instead of reading past the end.
  std::string receipt(std::string_view db, std::string_view client, std::string_view target) {
    return *c.rows(
                 db,
                 R"(SELECT r.internal_msgid FROM "DeliveryReceipt" r JOIN "Network" n ON r.network = n.id )"
                 R"(JOIN "User" u ON n."user" = u.id WHERE u.username = 'carol' AND r.client = $1 AND r.target = $2)",
                 {std::string(client), std::string(target)})
                .at(0)
                .at(0);
  }
  // The raw text of the message a db id names, in `db`.
  Value raw_of(std::string_view db, const std::string& id) {
    // Three outcomes stay apart: text that does not decode gives "(not an id)", an id without a
    // row gives NULL, and otherwise the message's raw text comes back. Only the row number is
    // looked up; the network and target inside the id are left to the caller.
    const auto decoded = message_id::decode(id);
    if (!decoded) return "(not an id)";
    const auto r = c.rows(db, R"(SELECT raw FROM "Message" WHERE id = $1)", {std::to_string(decoded->db)});
    return r.empty() ? Value{} : r[0][0];
  }
  // The raws of the carried messages after a db id in its target, as soju replays them.
  Rows after(std::string_view db, const std::string& id) {
    // Compares by position and not by equality, so it also works for an id whose message is gone.
    // In #soju, both m2's id and the pruned m3's are followed by m4, m5 and the three bulk
    // messages; the tablet's id, below m1, is followed by all seven.
    const auto d = message_id::decode(id);
    EXPECT_TRUE(d.has_value());
    return c.rows(db,
                  R"(SELECT m.raw FROM "Message" m JOIN "MessageTarget" t ON m.target = t.id )"
                  R"(WHERE t.network = $1 AND t.target = $2 AND m.id > $3 ORDER BY m.id)",
                  {std::to_string(d->network), d->target, std::to_string(d->db)});
  }
};

TEST_F(HistoryTest, MigrateCarriesEverythingRowByRowAndRewritesMessageIds) {
  const auto seeded = seed_carol(src);
  // What to expect is read from the source before the move, since a successful move deletes the
  // user there.
  const Rows messages = carried(src, messages_sql), targets = carried(src, targets_sql);
  const Rows certificates = carried(src, certificates_sql), times = carried(src, user_times_sql);
  ASSERT_EQ(messages.size(), 9u);  // #soju: 4 seeded (one pruned) and 3 more; bob 1; #oftc 1
  const std::string before_phone = receipt(src, "phone", "#soju"),
                    before_laptop = receipt(src, "laptop", "#soju");
  const std::string before_fs = receipt(src, "fs", "#soju");
  const Rows after_phone = after(src, before_phone), after_laptop = after(src, before_laptop);
  const Rows after_tablet = after(src, receipt(src, "tablet", "#soju"));

  const auto plan = brindle({"plan", "carol"});
  ASSERT_EQ(plan.exit_code, 0) << plan.out << plan.err;
  // The line end belongs to the pattern: without it, 90 would match as well as 9.
  EXPECT_THAT(plan.out, testing::ContainsRegex("\"Message\" +9\n"));
  EXPECT_THAT(plan.out, testing::ContainsRegex("\"MessageTarget\" +3\n"));
  EXPECT_THAT(plan.out, testing::ContainsRegex("\"DeviceCertificate\" +2\n"));
  EXPECT_THAT(plan.out, HasSubstr("left behind: nothing"));
  const auto json = brindle({"plan", "--json", "carol"});
  EXPECT_THAT(json.out, HasSubstr("\"Message\": 9,"));

  const auto r = brindle({"migrate", "carol"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("2 device certificates, 3 message targets, 9 messages; verified"));
  EXPECT_THAT(r.out, HasSubstr("message ids rewritten"));

  EXPECT_EQ(carried(dst, messages_sql), messages);  // bytes, NULL vs '', microseconds, infinities, order
  EXPECT_EQ(carried(dst, targets_sql), targets);
  EXPECT_EQ(carried(dst, certificates_sql), certificates);
  EXPECT_EQ(carried(dst, user_times_sql), times);
  // Restricted to carol, because dave's messages stay in the source.
  EXPECT_EQ(
      c.rows(
          src,
          R"(SELECT count(*) FROM "Message" m JOIN "MessageTarget" t ON m.target = t.id )"
          R"(JOIN "Network" n ON t.network = n.id JOIN "User" u ON n."user" = u.id WHERE u.username = 'carol')")
          [0][0],
      "0");

  const auto libera =
      std::stoi(*c.rows(dst, R"(SELECT n.id FROM "Network" n JOIN "User" u ON n."user" = u.id )"
                             R"(WHERE u.username = 'carol' AND n.name = 'libera')")[0][0]);
  // A db id names the same message under the new ids.
  const std::string phone = receipt(dst, "phone", "#soju");
  // ASSERT, because the next line dereferences the decoded id.
  ASSERT_TRUE(message_id::decode(phone).has_value());
  EXPECT_EQ(message_id::decode(phone)->network, libera);
  // Row numbers may differ between the databases, so the id is followed to its message and the
  // content compared.
  EXPECT_EQ(raw_of(dst, phone), "m2");
  EXPECT_EQ(after(dst, phone), after_phone);
  EXPECT_EQ(raw_of(dst, receipt(dst, "phone", "bob")), "b1");
  // The pruned message's id: the same carried messages follow it.
  EXPECT_EQ(after(dst, receipt(dst, "laptop", "#soju")), after_laptop);
  EXPECT_EQ(after(dst, receipt(dst, "tablet", "#soju")), after_tablet);
  // Not ids: byte for byte. Other kinds: only the network changes.
  EXPECT_EQ(receipt(dst, "free", "#soju"), "not an id, just text");
  EXPECT_EQ(receipt(dst, "empty", "#soju"), "");
  auto fs = message_id::decode(receipt(dst, "fs", "#soju"));
  ASSERT_TRUE(fs.has_value());
  EXPECT_EQ(fs->network, libera);
  EXPECT_EQ(fs->fs, (message_id::Fs{2024, 1, 1, 77}));
  // There is no "#gone" target to look messages up in, so only the network inside this id can be
  // checked.
  EXPECT_EQ(message_id::decode(receipt(dst, "phone", "#gone"))->network, libera);
  const std::string channel =
      *c.rows(dst, R"(SELECT detached_internal_msgid FROM "Channel" WHERE name = '#soju' AND network = $1)",
              {std::to_string(libera)})[0][0];
  EXPECT_EQ(raw_of(dst, channel), "m4");
  EXPECT_EQ(raw_of(dst, receipt(dst, "phone", "#oftc")), "o1");
  (void)before_fs;
  (void)seeded;
}

TEST_F(HistoryTest, ReverseMigrateCarriesTheKeptNetworksHistoryAndTheCertificates) {
  seed_carol(src);
  const auto r = brindle({"reverse-migrate", "--keep-network", "oftc", "carol"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The kept network is the user's only one in the target, hence position 1. The last column is
  // the search vector for the text "x".
  EXPECT_EQ(carried(dst, messages_sql),
            (Rows{{"1", "#oftc", "o1", "2024-02-02 02:02:02+00", "nick!u@h", "x", "'x':1"}}));
  EXPECT_EQ(carried(dst, targets_sql), (Rows{{"1", "#oftc", "false", "false", "false"}}));
  // Certificates belong to the user and not to a network, so both come along although one network
  // stays behind.
  EXPECT_EQ(carried(dst, certificates_sql).size(), 2u);
  EXPECT_EQ(raw_of(dst, receipt(dst, "phone", "#oftc")), "o1");
}

TEST_F(HistoryTest, OlderTargetsCarryWhatBothHaveAndSaySoAndSkipHistoryLeavesItBehind) {
  seed_carol(src);
  const Rows certificates = carried(src, certificates_sql);
  // A target of an older soju: no message history, no downstream_interacted_at.
  c.exec(dst, R"(DROP TABLE "Message"; DROP TABLE "MessageTarget"; )"
              R"(ALTER TABLE "User" DROP COLUMN downstream_interacted_at)");
  // Taken after the target was cut down, since only the source's state matters here: a refusal
  // must leave it as it was.
  const std::string unchanged = snapshot_database(c, src);
  auto refused = brindle({"migrate", "carol"});
  EXPECT_EQ(refused.exit_code, 5) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("\"Message\""));
  EXPECT_EQ(snapshot_database(c, src), unchanged);

  // Leaving out the history alone does not lift the refusal; the run still ends with exit code 5.
  // It takes `--allow-left-behind` to move the user.
  auto skipped = brindle({"migrate", "--skip-history", "carol"});
  EXPECT_EQ(skipped.exit_code, 5) << skipped.out << skipped.err;

  auto moved = brindle({"migrate", "--allow-left-behind", "carol"});
  ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
  EXPECT_EQ(carried(dst, certificates_sql), certificates);
  // This column exists on both sides and keeps its value, although its neighbour was dropped from
  // the target.
  EXPECT_EQ(c.rows(dst, R"(SELECT created_at::text FROM "User" WHERE username = 'carol')")[0][0],
            "2020-02-29 12:34:56.789012+00");
  // Both streams are searched, since the test does not fix which of them carries the notice.
  EXPECT_THAT(moved.out + moved.err, HasSubstr("not carried"));
  // History skipped: the ids stay as the library wrote them.
  EXPECT_EQ(receipt(dst, "free", "#soju"), "not an id, just text");
}

TEST_F(HistoryTest, ATargetRefusingAMessageRollsBothBackWithTheServersError) {
  seed_carol(src);
  // One refused row, m4, is enough to undo the whole move. 23514 below is PostgreSQL's code for a
  // violated check constraint, so the test asks for the server's own error with the constraint's
  // name.
  c.exec(dst, R"(ALTER TABLE "Message" ADD CONSTRAINT no_pruned CHECK (raw <> 'm4'))");
  const std::string source_before = snapshot_database(c, src), target_before = snapshot_database(c, dst);
  const Rows messages = carried(src, messages_sql);
  const auto r = brindle({"migrate", "carol"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("target"));
  EXPECT_THAT(r.err, HasSubstr("23514"));
  EXPECT_THAT(r.err, HasSubstr("no_pruned"));
  EXPECT_EQ(snapshot_database(c, src), source_before);
  EXPECT_EQ(snapshot_database(c, dst), target_before);
  EXPECT_EQ(carried(src, messages_sql), messages);
  EXPECT_EQ(c.rows(dst, R"(SELECT count(*) FROM "Message")")[0][0], "0");
}

TEST_F(HistoryTest, WithoutTheProgramsTransactionTheHistoryStillArrivesWhole) {
  seed_carol(src);
  const Rows messages = carried(src, messages_sql), certificates = carried(src, certificates_sql);
  const auto r = brindle({"migrate", "--no-transaction", "carol"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(carried(dst, messages_sql), messages);
  EXPECT_EQ(carried(dst, certificates_sql), certificates);
  // The ids are rewritten without the surrounding transaction too, so the receipt still leads to
  // m2.
  EXPECT_EQ(raw_of(dst, receipt(dst, "phone", "#soju")), "m2");
}

TEST_F(HistoryTest, AMoveInterruptedAfterTheTargetsCommitIsFinishedWhenRunAgain) {
  const std::vector<std::vector<std::string>> commands = {
      {"migrate", "carol"}, {"reverse-migrate", "--keep-network", "libera", "carol"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    // New databases for each command, because the one before has moved the user and left rows
    // behind.
    src = create_full_soju_database(c);
    dst = create_full_soju_database(c);
    const auto seeded = seed_carol(src);
    // An id in one network naming a message of the other: rewritten when both
    // move, kept byte for byte when only libera does.
    c.exec(src,
           R"(UPDATE "DeliveryReceipt" SET internal_msgid = $1 WHERE client = 'phone' AND target = '#gone')",
           {db_message_id(seeded.user.network_ids[1], "#oftc", seeded.oftc[0].message_ids[0])});
    // dave shares the source with carol and has to come through both runs unchanged.
    const std::string dave = snapshot_user(c, src, "dave");
    // Before the interrupted run, so that both start from the same rows and the same id sequences;
    // only then can the two targets be equal down to the ids.
    const std::string expected = clean_run(args);

    const auto first = interrupted_after_the_targets_commit(args);
    ASSERT_EQ(first.exit_code, 1) << first.out << first.err;
    EXPECT_THAT(first.err, HasSubstr("now exists in both databases"));
    // Only the command is replaced. Options such as `--keep-network` stay, so the plan compares
    // the same selection of networks as the move.
    std::vector<std::string> plan = args;
    plan[0] = "plan";
    EXPECT_THAT(brindle(plan).out,
                HasSubstr("user \"carol\": in the target too, its copy equal to the source's\n"));

    // The target's copy is already committed, so this run has to recognise it as equal, message
    // ids included, and delete the user from the source.
    const auto again = brindle(args);
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_THAT(again.out, StartsWith("finished an interrupted move of \"carol\""));
    EXPECT_EQ(snapshot_database(c, dst), expected);  // every row: ids and rewritten message ids too
    EXPECT_EQ(c.rows(src, R"(SELECT count(*) FROM "User" WHERE username = 'carol')")[0][0], "0");
    EXPECT_EQ(snapshot_user(c, src, "dave"), dave);
  }
}

TEST_F(HistoryTest, ALostTargetCommitAnswerIsFoundOutWithTheIdsRewritten) {
  seed_carol(src);
  const std::string expected = clean_run({"migrate", "carol"});
  Relay relay(Upstream::of(c));
  // The connection is cut once the COMMIT has gone through, so the program gets no answer and has
  // to find out for itself whether the target committed.
  relay.cut_after(holds("COMMIT"));
  const auto r = brindle({"migrate", "--target=" + relay.conninfo(dst), "carol"});
  // Shows that the fault really happened; without the cut the rest would pass as an ordinary move.
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, StartsWith("migrated \"carol\": 2 networks, "));
  EXPECT_THAT(r.out, HasSubstr("message ids rewritten"));
  // Nothing on stderr: a lost answer that turns out to be a commit is reported as a normal move.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(snapshot_database(c, dst), expected);
  EXPECT_EQ(c.rows(src, R"(SELECT count(*) FROM "User" WHERE username = 'carol')")[0][0], "0");

  // The user is now only in the target, which counts as success and not as an unknown user.
  const auto again = brindle({"migrate", "carol"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_THAT(again.out, StartsWith("\"carol\": already moved, nothing to do"));
}

TEST_F(HistoryTest, WithoutTheTransactionARefusedRewriteSaysTheUserWasMoved) {
  seed_carol(src);
  c.exec(dst, R"(CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no rewrite'; END $$ )"
              R"(LANGUAGE plpgsql; )"
              R"(CREATE TRIGGER refuse BEFORE UPDATE ON "Channel" FOR EACH ROW EXECUTE FUNCTION refuse())");
  // The rewrite updates rows already in the target, so the trigger lets the copying through and
  // stops only this later step. Without the transaction the move is already committed by then, and
  // the user stays in the target alone. P0001 is PostgreSQL's code for RAISE EXCEPTION.
  const auto r = brindle({"migrate", "--no-transaction", "carol"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("target: rewriting message ids: server error P0001: no rewrite"));
  EXPECT_THAT(r.err, HasSubstr("the user was moved (--no-transaction) but not verified"));
  EXPECT_EQ(c.rows(src, R"(SELECT count(*) FROM "User" WHERE username = 'carol')")[0][0], "0");
  EXPECT_EQ(c.rows(dst, R"(SELECT count(*) FROM "User" WHERE username = 'carol')")[0][0], "1");
}

TEST_F(HistoryTest, TheVerificationCoversTheRewrittenIds) {
  // A target that keeps the ids as the library wrote them, whatever they are
  // set to: the rewrite changes its rows, but not what they hold.
  seed_carol(src);
  c.exec(dst,
         R"(CREATE FUNCTION keep() RETURNS trigger AS $$ BEGIN NEW.internal_msgid := OLD.internal_msgid; )"
         R"(RETURN NEW; END $$ LANGUAGE plpgsql; )"
         R"(CREATE TRIGGER keep BEFORE UPDATE ON "DeliveryReceipt" FOR EACH ROW EXECUTE FUNCTION keep())");
  // Both databases in one string, taken after the trigger was created so that it is part of the
  // state to return to.
  const std::string before = snapshot_database(c, src) + "----\n" + snapshot_database(c, dst);
  const auto r = brindle({"migrate", "carol"});
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  // The row counts are equal on both sides, so counting alone would miss this; the values have to
  // be compared.
  EXPECT_THAT(r.err, HasSubstr("verification failed: the target's copy differs from the source's in "
                               "\"DeliveryReceipt\" (9 rows in the source, 9 in the target)\n"));
  EXPECT_EQ(snapshot_database(c, src) + "----\n" + snapshot_database(c, dst), before);
}

TEST_F(HistoryTest, ATargetCopyWhoseMessageIdsReallyDifferIsNotFinished) {
  // Captures `this`, so it reads `dst` when called and follows the new database each case creates.
  auto set_receipt = [this](std::string_view client, const std::string& value) {
    c.exec(dst,
           R"(UPDATE "DeliveryReceipt" r SET internal_msgid = $1 FROM "Network" n, "User" u )"
           R"(WHERE r.network = n.id AND n."user" = u.id AND u.username = 'carol' AND r.client = $2 )"
           R"(AND r.target = '#soju')",
           {value, std::string(client)});
  };
  struct Case {
    const char* name;
    std::function<void(const Seeded&)> change;  // the target's copy, by hand
    const char* differs;                        // the tables named, and nothing else
  };
  const std::vector<Case> cases = {
      {"two receipts' ids swapped",
       [&](const Seeded&) {
         // Both ids are read before either is written; otherwise the second write would put back a
         // value just changed. Each id stays well formed and keeps its network and target, so only
         // its link to the receipt is wrong.
         const std::string phone = receipt(dst, "phone", "#soju"), tablet = receipt(dst, "tablet", "#soju");
         set_receipt("phone", tablet);
         set_receipt("tablet", phone);
       },
       "\"DeliveryReceipt\" (9 rows in the source, 9 in the target)\n"},
      {"a receipt's id as the source wrote it",
       [&](const Seeded& s) {
         // The id carries the source's network and message numbers, as if the rewrite had passed
         // over this row.
         set_receipt("phone", db_message_id(s.user.network_ids[0], "#soju", s.libera[0].message_ids[1]));
       },
       "\"DeliveryReceipt\" (9 rows in the source, 9 in the target)\n"},
      {"the detached channel's id naming the next message",
       [&](const Seeded&) {
         // The channel's id named m4. The one set here is valid in the target too but names m5, so
         // a test that only asked whether the message exists would accept it.
         const int libera = libera_id(dst);
         const int m5 =
             std::stoi(*c.rows(dst,
                               R"(SELECT m.id FROM "Message" m JOIN "MessageTarget" mt ON m.target = mt.id )"
                               R"(WHERE mt.network = $1 AND m.raw = 'm5')",
                               {std::to_string(libera)})[0][0]);
         c.exec(dst,
                R"(UPDATE "Channel" SET detached_internal_msgid = $1 WHERE name = '#soju' AND network = $2)",
                {db_message_id(libera, "#soju", m5), std::to_string(libera)});
       },
       "\"Channel\" (2 rows in the source, 2 in the target)\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    src = create_full_soju_database(c);
    dst = create_full_soju_database(c);
    const auto seeded = seed_carol(src);
    // The cases need the user in both databases, so the first run has to fail in just this way
    // before the copy is altered.
    ASSERT_EQ(interrupted_after_the_targets_commit({"migrate", "carol"}).exit_code, 1);
    k.change(seeded);
    // Taken after the change by hand, because the refused run must keep that as well.
    const std::string source_before = snapshot_database(c, src), target_before = snapshot_database(c, dst);

    // Cuts the counts off at " (", which leaves the quoted table name. The plan's line is expected
    // to end right after it, so naming a further table would fail the test.
    const std::string table = std::string(k.differs).substr(0, std::string(k.differs).find(" ("));
    const auto plan = brindle({"plan", "carol"});
    EXPECT_EQ(plan.exit_code, 5) << plan.out << plan.err;
    EXPECT_THAT(plan.out,
                HasSubstr("user \"carol\": in the target too, its copy differing in " + table + "\n"));
    const auto r = brindle({"migrate", "carol"});
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("its copy differs from the source's in " + std::string(k.differs)));
    EXPECT_EQ(snapshot_database(c, src), source_before);
    EXPECT_EQ(snapshot_database(c, dst), target_before);
  }
}

// A large history leaves the source in one statement before the user (so
// the cascade's statements, one per message target, find nothing left); a
// small one, or any without the program's transaction, goes with the user
// through soju's cascade. Every message of the user goes either way, and
// only the user's.
TEST_F(HistoryTest, ALargeHistoryLeavesTheSourceInOnePassOnlyInsideTheTransaction) {
  // `carried` and `directly` are independent: a network that stays behind still has its messages
  // deleted from the source without being copied.
  struct Case {
    const char* name;
    int per_target;  // messages in each of the user's two targets of libera
    bool oftc;       // and one message in oftc
    std::vector<std::string> args;
    int carried;   // messages the target holds after
    int directly;  // of the user's messages deleted from the source, those not by the cascade
  };
  // With 6,000 messages in each of two targets and one in oftc, the source loses 6,000 * 2 + 1 =
  // 12,001; the small case loses 3 * 2 + 1 = 7. The cases lie far to either side of whatever size
  // counts as large, so they do not pin that limit down.
  const std::vector<Case> cases = {
      {"a large history", 6'000, true, {"migrate", "carol"}, 12'001, 12'001},
      {"a small history", 3, true, {"migrate", "carol"}, 7, 0},
      {"without the transaction", 6'000, true, {"migrate", "--no-transaction", "carol"}, 12'001, 0},
      {"keeping one network", 6'000, true, {"reverse-migrate", "--keep-network", "oftc", "carol"}, 1, 12'001},
      // Nothing to copy: the deletions go through the source's pipeline.
      {"keeping a network without history",
       6'000,
       false,
       {"reverse-migrate", "--keep-network", "oftc", "carol"},
       0,
       12'000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    src = create_full_soju_database(c);
    dst = create_full_soju_database(c);
    const auto carol = seed(c, src, history_user("carol"));
    seed_bulk_history(c, src, carol.network_ids[0], {"#a", "#b"}, k.per_target);
    if (k.oftc)
      seed_history(c, src, carol.network_ids[1],
                   {{.target = "#oftc", .messages = {msg("o1", "2024-02-02", "x")}}});
    // Another user's five messages, there to show that the single large deletion takes no more
    // than carol's rows.
    const auto dave = seed(c, src, history_user("dave"));
    seed_bulk_history(c, src, dave.network_ids[0], {"#a"}, 5);
    // Each message deleted from the source, with how deep in triggers: 1 for
    // a statement of the move's own, more through the cascade's.
    c.exec(src,
           "CREATE TABLE deleted (depth int); CREATE FUNCTION note_deleted() RETURNS trigger AS $$ BEGIN "
           "INSERT INTO deleted VALUES (pg_trigger_depth()); RETURN OLD; END $$ LANGUAGE plpgsql; "
           "CREATE TRIGGER note_deleted BEFORE DELETE ON \"Message\" FOR EACH ROW EXECUTE FUNCTION "
           "note_deleted()");

    const auto r = brindle(k.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The trigger notes one row for each deletion, so this total shows that no message was missed.
    EXPECT_EQ(c.rows(src, "SELECT count(*)::text FROM deleted")[0][0],
              std::to_string(k.per_target * 2 + (k.oftc ? 1 : 0)));
    // At depth 1 the move's own statement deleted the row. Where 0 is expected, every deletion
    // came through the cascade from the user's row.
    EXPECT_EQ(c.rows(src, "SELECT count(*)::text FROM deleted WHERE depth = 1")[0][0],
              std::to_string(k.directly));
    // The five that remain are dave's.
    EXPECT_EQ(c.rows(src, R"(SELECT count(*)::text FROM "Message")")[0][0], "5");
    EXPECT_EQ(c.rows(dst, R"(SELECT count(*)::text FROM "Message")")[0][0], std::to_string(k.carried));
  }
}

}  // namespace
}  // namespace brindle::test
