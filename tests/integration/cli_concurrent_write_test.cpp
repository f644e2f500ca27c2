// What becomes of a row another session writes under the user while brindle
// moves it. The write is made from inside the move: a trigger on the target
// runs it through dblink on a connection of its own, which commits at once,
// after brindle's source snapshot was taken.
#include "cli_fixture.hpp"
#include "support/soju_full_schema.hpp"

namespace brindle::test {
namespace {

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// `source_sql` run once, on its own connection to the source, at the
// target's first insert into `table`. In a transaction, on "Network": the
// move waits for its network inserts' answers (the new ids), so the write is
// done before the move's deletion reaches the source (one made after it
// would wait for the source's transaction, which waits for the target, which
// would wait for the write). Without one, on "Channel": after the library
// read the first network's channels from the source.
std::string write_source_during_move(const std::string& source_conninfo, const std::string& source_sql,
                                     std::string_view table = "Channel") {
  return "CREATE EXTENSION IF NOT EXISTS dblink;"
         "CREATE SEQUENCE late_write_count;"
         "CREATE FUNCTION late_write() RETURNS trigger AS $$ BEGIN "
         "IF nextval('late_write_count') = 1 THEN PERFORM dblink_exec(" +
         quote_literal(source_conninfo) + ", " + quote_literal(source_sql) +
         "); END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
         "CREATE TRIGGER late_write BEFORE INSERT ON \"" +
         std::string(table) + "\" FOR EACH ROW EXECUTE FUNCTION late_write();";
}

TEST_F(CliTest, ARowWrittenUnderTheUserMidMoveFailsTheTransactionalMoveOrIsLostWithoutOne) {
  struct Case {
    const char* name;
    std::string late_sql;    // run on the source during the move
    std::string count_late;  // counts the late write's rows in a database
  };
  const std::string alice = "(SELECT id FROM \"User\" WHERE username = 'alice')";
  const std::vector<Case> cases = {
      {"a new channel",
       "INSERT INTO \"Channel\" (network, name) SELECT min(id), '#late' FROM \"Network\" WHERE \"user\" = " +
           alice,
       "SELECT count(*) FROM \"Channel\" WHERE name = '#late'"},
      {"a new row in a table that does not move",
       "INSERT INTO \"DeviceCertificate\" (\"user\", fingerprint) SELECT id, '\\xfeed'::bytea FROM \"User\" "
       "WHERE username = 'alice'",
       "SELECT count(*) FROM \"DeviceCertificate\" WHERE fingerprint = '\\xfeed'"},
      {"a change to the user row", "UPDATE \"User\" SET realname = 'late' WHERE username = 'alice'",
       "SELECT count(*) FROM \"User\" WHERE realname = 'late'"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool transaction : {true, false}) {
      SCOPED_TRACE(transaction ? "in a transaction" : "--no-transaction");
      const std::string from = c.create_database_with_extras();
      const std::string to = c.create_database_with_extras();
      seed(c, from, standard_user("alice"));
      c.exec(to, write_source_during_move(c.conninfo(from), k.late_sql, transaction ? "Network" : "Channel"));
      const std::string target_before = snapshot_database(c, to);

      std::vector<std::string> args = {"migrate", "--source=" + conn(from), "--target=" + conn(to), "alice"};
      if (!transaction) args.insert(args.begin() + 1, "--no-transaction");
      const auto r = brindle(args);
      const std::string source_after = snapshot_user(c, from, "alice");

      if (transaction) {
        // The source's deletion meets the row its snapshot does not show and
        // fails; both databases roll back and the source keeps the late write.
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("40001"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("rolled back: neither database changed"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot_database(c, to), target_before);
        EXPECT_NE(source_after, "no user 'alice'\n");
        EXPECT_EQ(c.rows(from, k.count_late), (Rows{{"1"}}));
      } else {
        // Each statement commits on its own: the deletion takes the late
        // write with it, and the target never had it.
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(source_after, "no user 'alice'\n");
        EXPECT_EQ(c.rows(from, k.count_late), (Rows{{"0"}}));
        EXPECT_EQ(c.rows(to, k.count_late), (Rows{{"0"}}));
      }
    }
  }
}

// The history is read on a second source session from the move's own
// snapshot: a message written meanwhile is not carried, and the source's
// deletion, meeting it, fails the move instead of deleting it unseen.
TEST_F(CliTest, AMessageWrittenUnderTheUserMidMoveFailsTheMove) {
  const std::string from = create_full_soju_database(c), to = create_full_soju_database(c);
  const Seeded alice = seed(c, from, standard_user("alice"));
  seed_bulk_history(c, from, alice.network_ids[0], {"#a"}, 100);
  c.exec(to, write_source_during_move(c.conninfo(from),
                                      R"(INSERT INTO "Message" (target, raw, time, sender, text) )"
                                      R"(SELECT id, 'late', now(), 'n', 'late' FROM "MessageTarget")"));
  const std::string target_before = snapshot_database(c, to);
  const auto r = brindle({"migrate", "--source=" + conn(from), "--target=" + conn(to), "alice"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("source: server error 40001"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("rolled back: neither database changed"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot_database(c, to), target_before);
  EXPECT_EQ(c.rows(from, R"(SELECT count(*) FROM "Message")"), (Rows{{"101"}}));
}

}  // namespace
}  // namespace brindle::test
