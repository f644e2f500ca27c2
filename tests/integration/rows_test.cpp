// "User" and "Network" rows read from one real database and written to another.
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"

#include <gtest/gtest.h>

namespace brindle::migrate {
namespace {

using test::cluster;
using test::run;

// Calls the row-level fetch, insert and remove operations one at a time on live connections and
// checks their results by querying the databases separately. Every test gets its own source and
// target from SetUp, and run() turns each operation into a plain result to inspect. The usual path
// is to write rows with SQL, fetch them into records, insert those through the other connection
// and compare the same query on both sides. The derived fixture adds an owner for networks on each
// side, since a network row needs the target's user id and not the source's. Error tests alter the
// schema or build a looser one.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    source_db = cluster().create_database();
    target_db = cluster().create_database();
    // Someone else's rows first, so the target's ids differ from the source's.
    cluster().exec(target_db, R"(INSERT INTO "User" (username) VALUES ('x'), ('y'), ('z'))");
    // The connections are optional because they can be opened only once the databases have been
    // created.
    source.emplace(test::connect(source_db));
    target.emplace(test::connect(target_db));
  }

  // The test:: prefix is needed: inside this class plain Rows means the fixture, not the list of
  // result rows.
  test::Rows target_rows(std::string_view sql) { return cluster().rows(target_db, sql); }

  std::string source_db, target_db;
  std::optional<pg::Connection> source, target;
};

// Null when the error is of another kind. The pointer leads into e, so the result holding the
// error must outlive it.
const Db* as_db(const MigrateError& e) { return std::get_if<Db>(&e); }

TEST_F(Rows, UserRoundTripKeepsNullApartFromEmpty) {
  // The three users cover NULL, the empty string and ordinary text in the optional columns. Their
  // max_networks values include both ends of a 32-bit integer, -2147483648 and 2147483647.
  cluster().exec(source_db, R"(
    INSERT INTO "User" (username, password, admin, nick, realname, enabled, max_networks)
    VALUES ('nulls', NULL, true, NULL, NULL, false, 0),
           ('empties', '', false, '', '', true, -2147483648),
           ('full', '$2a$10$hash', false, 'nick', 'Real Name', true, 2147483647))");
  for (const char* name : {"nulls", "empties", "full"}) {
    auto user = run(fetch_user(*source, name));
    ASSERT_TRUE(user) << describe(user.error());
    auto id = run(insert_user(*target, *user));
    ASSERT_TRUE(id) << describe(id.error());
    // x, y and z took ids 1 to 3 in the target, so a new user gets at least 4. The source's first
    // user has id 1 there, and returning that id by mistake would fail here.
    EXPECT_GT(*id, 3);
  }
  // Leaves out the id, which differs between the databases.
  const char* copied = R"(SELECT username, password, admin::text, nick, realname, enabled::text,
                          max_networks::text FROM "User" WHERE username IN ('nulls','empties','full')
                          ORDER BY username)";
  EXPECT_EQ(target_rows(copied), cluster().rows(source_db, copied));
  // The comparison above would also pass if both sides held the same wrong value, so the NULLs,
  // and below the empty strings, are checked against literals.
  const auto nulls = target_rows(R"(SELECT password, nick, realname FROM "User" WHERE username = 'nulls')");
  EXPECT_EQ(nulls.at(0), (std::vector<test::Value>{std::nullopt, std::nullopt, std::nullopt}));
  const auto empties = target_rows(R"(SELECT password, nick FROM "User" WHERE username = 'empties')");
  EXPECT_EQ(empties.at(0), (std::vector<test::Value>{"", ""}));
}

TEST_F(Rows, FetchUserMatchesTheNameExactly) {
  cluster().exec(source_db, R"(INSERT INTO "User" (username) VALUES ('alice'))");
  // Each name would find alice under some looser match: ignoring case, trimming spaces, treating %
  // as a wildcard, or pasting the quote into the SQL text. The error must carry the name exactly
  // as it was asked for.
  for (std::string name : {"Alice", " alice", "alice ", "", "al%", "alice' OR '1'='1"}) {
    auto user = run(fetch_user(*source, name));
    ASSERT_FALSE(user) << name;
    EXPECT_EQ(user.error(), MigrateError(UserNotFound{name}));
  }
  auto user = run(fetch_user(*source, "alice"));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->username, "alice");
}

TEST_F(Rows, TargetRefusalArrivesWithSqlstateAndConstraint) {
  cluster().exec(target_db, R"(INSERT INTO "User" (username) VALUES ('alice'))");
  const auto id = run(insert_user(*target, UserRow{.username = "alice", .enabled = true}));
  ASSERT_FALSE(id);
  const Db* db = as_db(id.error());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::server);
  EXPECT_EQ(db->error.sqlstate(), "23505");
  EXPECT_EQ(db->error.constraint_name(), "User_username_key");
  EXPECT_EQ(db->error.table_name(), "User");
  EXPECT_FALSE(db->error.detail().empty());
  // One row, the one that was there before: the refused insert left nothing behind.
  EXPECT_EQ(target_rows(R"(SELECT count(*) FROM "User" WHERE username = 'alice')").at(0).at(0), "1");
}

TEST_F(Rows, RemoveUserDeletesOneNameAndSucceedsOnUnknownNames) {
  cluster().exec(source_db, R"(INSERT INTO "User" (username) VALUES ('alice'), ('Alice'), ('bob');
                               INSERT INTO "Network" ("user", addr) SELECT id, 'irc' FROM "User")");
  // Each of the three users has one network. Removing alice takes hers along, which leaves 2, and
  // Alice stays because the match is case-sensitive.
  ASSERT_TRUE(run(remove_user(*source, "alice")));
  // Deleting no row counts as success, so a removal can be repeated without an error.
  ASSERT_TRUE(run(remove_user(*source, "nobody")));
  EXPECT_EQ(cluster().rows(source_db, R"(SELECT username FROM "User" ORDER BY username)"),
            (test::Rows{{"Alice"}, {"bob"}}));
  EXPECT_EQ(cluster().rows(source_db, R"(SELECT count(*) FROM "Network")").at(0).at(0), "2");
}

TEST_F(Rows, UserReadOutsideItsContractIsAnErrorAndNoRecord) {
  // A source whose "User" table has admin nullable and of another type in places.
  const std::string odd = cluster().create_empty_database();
  // The value 1 in 'wide' would fit 32 bits, yet the read must fail, because the column's type is
  // checked and not the size of the value. The null-admin row has the same BIGINT column, so its
  // case also fixes that admin is the column reported when both are wrong.
  cluster().exec(odd, R"(
    CREATE TABLE "User" (id SERIAL PRIMARY KEY, username TEXT, password TEXT, admin BOOLEAN,
                         nick TEXT, realname TEXT, enabled BOOLEAN, max_networks BIGINT);
    INSERT INTO "User" (username, admin, enabled, max_networks) VALUES ('null-admin', NULL, true, 1);
    INSERT INTO "User" (username, admin, enabled, max_networks) VALUES ('wide', false, true, 1);
  )");
  auto conn = test::connect(odd);
  struct Case {
    const char* user;
    const char* column;
  };
  for (const Case c : {Case{"null-admin", "admin"}, Case{"wide", "max_networks"}}) {
    auto user = run(fetch_user(conn, c.user));
    ASSERT_FALSE(user) << c.user;
    const Db* db = as_db(user.error());
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->error.kind(), pg::ErrorKind::decoding);
    EXPECT_EQ(db->error.column_name(), c.column);
  }
}

TEST_F(Rows, TwoUsersOfOneNameFailTheRead) {
  const std::string odd = cluster().create_empty_database();
  // username has no unique constraint here, which is what lets two rows share a name. The read
  // must report the row count rather than pick one of them.
  cluster().exec(odd, R"(
    CREATE TABLE "User" (id SERIAL PRIMARY KEY, username TEXT, password TEXT, admin BOOLEAN,
                         nick TEXT, realname TEXT, enabled BOOLEAN, max_networks INTEGER);
    INSERT INTO "User" (username, admin, enabled, max_networks) VALUES ('twin', false, true, 1),
                                                                      ('twin', false, true, 1);
  )");
  auto conn = test::connect(odd);
  auto user = run(fetch_user(conn, "twin"));
  ASSERT_FALSE(user);
  ASSERT_NE(as_db(user.error()), nullptr);
  EXPECT_EQ(as_db(user.error())->error.kind(), pg::ErrorKind::row_count);
}

class Networks : public Rows {
 protected:
  void SetUp() override {
    // Has to come first: it creates the databases and the connections used below.
    Rows::SetUp();
    // 'other' is inserted before alice so that her id differs between the sides: 2 in the source,
    // 4 in the target after x, y and z. Passing the source's id to an insert would then name
    // another user.
    cluster().exec(source_db, R"(INSERT INTO "User" (username) VALUES ('other'), ('alice'))");
    cluster().exec(target_db, R"(INSERT INTO "User" (username) VALUES ('alice'))");
    dst_user_id = std::stoi(*target_rows(R"(SELECT id FROM "User" WHERE username = 'alice')").at(0).at(0));
  }

  // Inserts one network of alice in the source with the given column values.
  void add_network(const std::string& columns, const std::string& values) {
    // Both strings go into the statement as SQL, so values may hold casts and subqueries. They
    // must list the same number of items in the same order.
    cluster().exec(source_db, "INSERT INTO \"Network\" (\"user\", " + columns + ") SELECT id, " + values +
                                  " FROM \"User\" WHERE username = 'alice'");
  }

  // Copies every network of alice to the target; returns the new ids.
  std::vector<std::int32_t> copy_all() {
    auto nets = run(fetch_networks(*source, "alice"));
    // EXPECT is used because ASSERT returns without a value and so compiles only in void
    // functions. The early return below does its work.
    EXPECT_TRUE(nets) << (nets ? "" : describe(nets.error()));
    std::vector<std::int32_t> ids;
    if (!nets) return ids;
    for (const auto& n : *nets) {
      auto id = run(insert_network(*target, dst_user_id, n));
      // A failed insert is reported and skipped, so the ids may be fewer than the networks;
      // callers check the size where it matters.
      EXPECT_TRUE(id) << (id ? "" : describe(id.error()));
      if (id) ids.push_back(*id);
    }
    return ids;
  }

  // Finds alice by name, so the same text works on both databases although her ids differ.
  // Ordering by id pairs the rows, as copy_all inserts in the order fetched.
  static constexpr const char* copied_columns =
      R"(SELECT name, addr, nick, username, realname, certfp, pass, connect_commands,
                sasl_mechanism::text, sasl_plain_username, sasl_plain_password,
                encode(sasl_external_cert, 'hex'), encode(sasl_external_key, 'hex'),
                auto_away::text, enabled::text FROM "Network" n
         WHERE n."user" = (SELECT id FROM "User" WHERE username = 'alice') ORDER BY n.id)";

  std::int32_t dst_user_id = 0;
};

TEST_F(Networks, EveryColumnSurvivesWithNullApartFromEmpty) {
  // The certificate is built from every byte value from 0 to 255, and the key is an empty byte
  // string rather than NULL. The commands contain a carriage return and line feed, which must not
  // be altered.
  add_network(
      "name, addr, nick, username, realname, certfp, pass, connect_commands, "
      "sasl_mechanism, sasl_plain_username, sasl_plain_password, sasl_external_cert, "
      "sasl_external_key, auto_away, enabled",
      "'libera', 'irc.libera.chat:6697', 'n', 'u', 'r', 'ab:cd', 'pw', "
      "E'PRIVMSG NickServ :id x\\r\\nJOIN #a', 'PLAIN', 'su', 'sp', "
      "(SELECT string_agg(set_byte('\\x00'::bytea, 0, b), '') FROM generate_series(0, 255) b), "
      "'\\x'::bytea, false, false");
  // Here name is NULL while nick and pass are empty, and the certificate starts with a zero byte,
  // which would cut it short if it were handled as a C string.
  add_network("name, addr, nick, pass, sasl_mechanism, sasl_external_cert",
              "NULL, 'irc.oftc.net', '', '', 'EXTERNAL', '\\x00ff'::bytea");
  add_network("name, addr", "'Ünïcødé ✓', 'irc.example'");

  const auto ids = copy_all();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(target_rows(copied_columns), cluster().rows(source_db, copied_columns));

  const auto nulls = target_rows(R"(SELECT name IS NULL, pass, sasl_external_key IS NULL,
      length(sasl_external_cert) FROM "Network" WHERE addr = 'irc.oftc.net')");
  EXPECT_EQ(nulls.at(0), (std::vector<test::Value>{"t", "", "t", "2"}));
  const auto first = target_rows(R"(SELECT length(sasl_external_cert), length(sasl_external_key),
      sasl_mechanism IS NULL FROM "Network" WHERE addr = 'irc.libera.chat:6697')");
  // 256 shows that no byte was lost. The key's length is "0" and not a null value, so the empty
  // key did not turn into NULL.
  EXPECT_EQ(first.at(0), (std::vector<test::Value>{"256", "0", "f"}));
  EXPECT_EQ(
      target_rows(R"(SELECT sasl_mechanism IS NULL FROM "Network" WHERE addr = 'irc.example')").at(0).at(0),
      "t");
}

TEST_F(Networks, ReadInAscendingIdWithTheNewIdsOfTheTarget) {
  // Ids run against the order of insertion of names; another user's network sits between.
  add_network("name, addr", "'b', 'irc.b'");
  cluster().exec(
      source_db,
      R"(INSERT INTO "Network" ("user", addr) SELECT id, 'irc.other' FROM "User" WHERE username = 'other')");
  add_network("name, addr", "'a', 'irc.a'");
  // By insertion, b has id 1, the other user's network 2 and a 3. The list must hold 1 and 3 in
  // that order, so sorting by name or leaving out the owner filter would show.
  auto nets = run(fetch_networks(*source, "alice"));
  ASSERT_TRUE(nets);
  ASSERT_EQ(nets->size(), 2u);
  EXPECT_LT((*nets)[0].id, (*nets)[1].id);
  EXPECT_EQ((*nets)[0].name, "b");
  EXPECT_EQ((*nets)[1].name, "a");

  const auto ids = copy_all();
  const auto rows = target_rows(R"(SELECT id, "user" FROM "Network" ORDER BY id)");
  ASSERT_EQ(rows.size(), 2u);
  // Ids come back in the order of insertion, so the first returned id belongs to the lowest row in
  // the target.
  EXPECT_EQ(rows[0][0], std::to_string(ids[0]));
  EXPECT_EQ(rows[0][1], std::to_string(dst_user_id));
}

TEST_F(Networks, UnknownUserAndUserWithoutNetworksGiveEmptyLists) {
  // alice exists but has no networks, and nobody does not exist. The two give the same empty list,
  // so a caller that must tell them apart has to use fetch_user.
  for (const char* name : {"alice", "nobody"}) {
    auto nets = run(fetch_networks(*source, name));
    ASSERT_TRUE(nets) << name;
    EXPECT_TRUE(nets->empty()) << name;
  }
}

TEST_F(Networks, LabelUnknownToTheTargetIsRefused) {
  add_network("addr, sasl_mechanism", "'irc.a', 'EXTERNAL'");
  // Renamed in the target alone: the source still reads 'EXTERNAL', and the failure comes when the
  // label reaches the target's type.
  cluster().exec(target_db, "ALTER TYPE sasl_mechanism RENAME VALUE 'EXTERNAL' TO 'OTHER'");
  auto nets = run(fetch_networks(*source, "alice"));
  ASSERT_TRUE(nets);
  auto id = run(insert_network(*target, dst_user_id, nets->at(0)));
  ASSERT_FALSE(id);
  const Db* db = as_db(id.error());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->error.sqlstate(), "22P02");  // invalid input value for enum
  EXPECT_EQ(target_rows(R"(SELECT count(*) FROM "Network")").at(0).at(0), "0");
}

TEST_F(Networks, OwnerUnknownToTheTargetIsRefused) {
  add_network("addr", "'irc.a'");
  auto nets = run(fetch_networks(*source, "alice"));
  ASSERT_TRUE(nets);
  // No user of the target has this id, so the foreign key to "User" refuses the row.
  auto id = run(insert_network(*target, 999'999, nets->at(0)));
  ASSERT_FALSE(id);
  ASSERT_NE(as_db(id.error()), nullptr);
  EXPECT_EQ(as_db(id.error())->error.sqlstate(), "23503");
  EXPECT_EQ(as_db(id.error())->error.constraint_name(), "Network_user_fkey");
}

TEST_F(Networks, ReadOutsideItsContractIsAnErrorAndNoList) {
  add_network("addr", "'irc.a'");
  add_network("addr", "'irc.b'");
  // Only the second network is made unreadable. The first still decodes, yet the whole read must
  // fail instead of returning a list of one.
  cluster().exec(source_db, R"(ALTER TABLE "Network" ALTER COLUMN auto_away DROP NOT NULL;
                               UPDATE "Network" SET auto_away = NULL WHERE addr = 'irc.b')");
  auto nets = run(fetch_networks(*source, "alice"));
  ASSERT_FALSE(nets);
  const Db* db = as_db(nets.error());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::decoding);
  EXPECT_EQ(db->error.column_name(), "auto_away");
}

TEST_F(Networks, MissingColumnIsTheServersError) {
  cluster().exec(source_db, R"(ALTER TABLE "Network" DROP COLUMN certfp)");
  // alice has no networks in this test, and the read fails all the same: the server rejects the
  // query for naming certfp before it looks at any row.
  auto nets = run(fetch_networks(*source, "alice"));
  ASSERT_FALSE(nets);
  ASSERT_NE(as_db(nets.error()), nullptr);
  EXPECT_EQ(as_db(nets.error())->error.sqlstate(), "42703");  // undefined column
}

}  // namespace
}  // namespace brindle::migrate
