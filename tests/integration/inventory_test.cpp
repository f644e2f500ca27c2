// The read-only inventory of a user, its digests and left-behind discovery,
// against a real server.
#include "migrate/digest.hpp"
#include "migrate/left_behind.hpp"
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <brindle/migrate.hpp>

#include <gtest/gtest.h>

namespace brindle::migrate {
namespace {

using test::cluster;
using test::run;

// Checks the read-only inventory, the search for left-behind rows and the per-table digests
// against a live database. Before each test the fixture builds a fresh source database holding two
// users, and the tests then ask about alice, so bob's rows show up as wrong counts if a query
// forgets to filter by user. Expected values come from separate SQL counts or from the ids the
// seeding returned, not from the code under test. The last test also fills a second database,
// migrates alice into it and compares digests across the two.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_db = cluster().create_database_with_extras();
    // The order matters: the tests read seeded[0] as alice's ids.
    const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
    seeded = test::seed(cluster(), source_db, users);
    // The two totals differ on purpose of filtering: counting alice alone gives 7, while a query
    // that ignored the user would give 9.
    test::seed_messages(cluster(), source_db, "alice", 7);
    test::seed_messages(cluster(), source_db, "bob", 2);
    source.emplace(test::connect(source_db));
  }

  // Goes through the cluster helper by database name rather than through source, so the expected
  // figure does not depend on the connection being tested.
  long count(std::string_view sql) { return test::count(cluster(), source_db, sql); }

  std::string source_db;
  std::vector<test::Seeded> seeded;
  // Empty until SetUp fills it, because the connection needs the name of a database that does not
  // exist before then.
  std::optional<pg::Connection> source;
};

// alice's rows per table of the digest, counted independently.
const std::pair<std::string_view, std::string_view> alice_counts[] = {
    {"User", R"(SELECT count(*) FROM "User" WHERE username = 'alice')"},
    {"Network",
     R"(SELECT count(*) FROM "Network" n JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice')"},
    {"Channel", R"(SELECT count(*) FROM "Channel" c JOIN "Network" n ON c.network = n.id
                   JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice')"},
    {"ReadReceipt", R"(SELECT count(*) FROM "ReadReceipt" r JOIN "Network" n ON r.network = n.id
                       JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice')"},
    {"DeliveryReceipt", R"(SELECT count(*) FROM "DeliveryReceipt" d JOIN "Network" n ON d.network = n.id
                           JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice')"},
    {"WebPushSubscription",
     R"(SELECT count(*) FROM "WebPushSubscription" w JOIN "Network" n ON w.network = n.id
                               JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice')"},
    {"WebPushSubscription (no network)", R"(SELECT count(*) FROM "WebPushSubscription" w
        JOIN "User" u ON w."user" = u.id WHERE u.username = 'alice' AND w.network IS NULL)"},
};

TEST_F(InventoryTest, ForwardCountsEveryMovedTableAndWhatStaysBehind) {
  // Inside a read-only transaction: the inventory writes nothing.
  ASSERT_TRUE(run(source->execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")));
  // PostgreSQL rejects writes to ordinary tables in a READ ONLY transaction, so a stray write
  // would come back as an error here. REPEATABLE READ also gives all its statements the same
  // snapshot.
  const auto inv = run(read_inventory(*source, "alice"));
  ASSERT_TRUE(inv) << describe(inv.error());
  ASSERT_TRUE(run(source->execute("COMMIT")));

  EXPECT_EQ(inv->username, "alice");
  EXPECT_FALSE(inv->reverse());
  // An ASSERT rather than an EXPECT, since the indexing below would run out of bounds on a shorter
  // list.
  ASSERT_EQ(inv->networks.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(inv->networks[i].id, seeded[0].network_ids[i]);
  EXPECT_EQ(inv->networks[0].name, std::optional<std::string>("oftc"));
  // The third network has no name, only an addr, which is why the reverse test has to select it by
  // address.
  EXPECT_EQ(inv->networks[2].name, std::nullopt);
  EXPECT_EQ(inv->networks[2].addr, "irc+insecure://irc.example.org:6667");

  ASSERT_EQ(inv->everything.tables.size(), std::size(alice_counts));
  for (std::size_t i = 0; i < std::size(alice_counts); ++i) {
    const auto& [table, sql] = alice_counts[i];
    // Position is checked as well as content: the digest must list its tables in the order of
    // alice_counts.
    EXPECT_EQ(inv->everything.tables[i].table, table);
    EXPECT_EQ(inv->everything.rows(table), count(sql)) << table;
  }
  // Guards against an empty pass, as the comparison above would also hold if both sides were 0.
  EXPECT_GT(inv->everything.rows("Channel"), 0);
  // With no network named, nothing is left out by choice, so the part that moves equals the whole.
  EXPECT_EQ(inv->moves, inv->everything);

  // The extra tables hang off "Network" (through "MessageTarget") and "User".
  ASSERT_EQ(inv->left_behind.size(), 3u);
  EXPECT_EQ(inv->left_behind[0].table, "\"DeviceCertificate\"");
  EXPECT_EQ(inv->left_behind[0].rows, 1);
  EXPECT_EQ(inv->left_behind[1].table, "\"Message\"");
  EXPECT_EQ(inv->left_behind[1].rows, 7);
  EXPECT_EQ(inv->left_behind[2].table, "\"MessageTarget\"");
  EXPECT_EQ(inv->left_behind[2].rows, 3);
  // 1 certificate + 7 messages + 3 targets = 11.
  EXPECT_EQ(total_rows(inv->left_behind), 11);
}

TEST_F(InventoryTest, TablesCountedElsewhereAreNeitherCountedNorListedAmongThoseLeftBehind) {
  // A table the server names without quotes, beside the catalogue's quoted ones.
  cluster().exec(
      source_db,
      R"(CREATE TABLE notes (id serial PRIMARY KEY, "user" integer REFERENCES "User"(id) ON DELETE CASCADE);)"
      R"(INSERT INTO notes ("user") SELECT id FROM "User" WHERE username = 'alice')");
  // Flattens the list to one string, so a single comparison covers names, row counts, order and
  // unexpected extra entries.
  const auto listed = [](const std::vector<LeftBehind>& left) {
    std::string out;
    for (const LeftBehind& l : left) out += l.table + " " + std::to_string(l.rows) + "; ";
    return out;
  };
  const auto all = run(find_left_behind(*source, "alice"));
  ASSERT_TRUE(all) << all.error().describe();
  EXPECT_EQ(listed(*all), "\"DeviceCertificate\" 1; \"Message\" 7; \"MessageTarget\" 3; notes 1; ");
  // Names are given bare, yet "Message" must match the listed name that carries quotes and "notes"
  // the one that does not. "Absent" matches no table and must be ignored rather than fail.
  const std::string_view elsewhere[] = {"Message", "notes", "Absent"};
  const auto rest = run(find_left_behind(*source, "alice", elsewhere));
  ASSERT_TRUE(rest) << rest.error().describe();
  // "MessageTarget" stays listed although "Message" is excluded, so names have to match whole, not
  // by prefix.
  EXPECT_EQ(listed(*rest), "\"DeviceCertificate\" 1; \"MessageTarget\" 3; ");
  // The same exclusions passed through the inventory must give the same list as the direct call.
  const auto inv = run(read_inventory(*source, "alice", std::nullopt, DigestForm{}, elsewhere));
  ASSERT_TRUE(inv) << describe(inv.error());
  EXPECT_EQ(listed(inv->left_behind), listed(*rest));
}

TEST_F(InventoryTest, ReverseMovesOneNetworkAndLeavesTheRestByDesign) {
  const auto inv = run(read_inventory(*source, "alice", "irc+insecure://irc.example.org:6667"));
  ASSERT_TRUE(inv) << describe(inv.error());
  // kept is an index into networks, not a database id: 2 is the third network, hence
  // network_ids[2] below.
  ASSERT_EQ(inv->kept, std::optional<std::size_t>(2));
  // The user's own row moves along even when just one network is chosen.
  EXPECT_EQ(inv->moves.rows("User"), 1);
  EXPECT_EQ(inv->moves.rows("Network"), 1);
  const std::string kept_network = std::to_string(seeded[0].network_ids[2]);
  EXPECT_EQ(inv->moves.rows("Channel"),
            count("SELECT count(*) FROM \"Channel\" WHERE network = " + kept_network));
  // Subscriptions tied to no network do not belong to the chosen one, so their entry is missing
  // from moves altogether, not present with zero rows.
  for (const auto& t : inv->moves.tables) EXPECT_NE(t.table, "WebPushSubscription (no network)");
  // Three networks in total minus the one that moves.
  EXPECT_EQ(inv->left_by_design("Network"), 2);
  EXPECT_EQ(inv->left_by_design("Channel"), inv->everything.rows("Channel") - inv->moves.rows("Channel"));
  // A table missing from moves counts as fully left: everything minus 0.
  EXPECT_EQ(inv->left_by_design("WebPushSubscription (no network)"),
            inv->everything.rows("WebPushSubscription (no network)"));

  // By name before addr, the first in ascending id.
  const auto by_name = run(read_inventory(*source, "alice", "libera"));
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->kept, std::optional<std::size_t>(1));
}

TEST_F(InventoryTest, NamesThatMatchNothingAreTheLibrarysErrors) {
  // The trailing space is deliberate: the name is matched exactly, without trimming, and the error
  // carries it back unchanged.
  const auto nobody = run(read_inventory(*source, "alice "));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), MigrateError(UserNotFound{"alice "}));
  // The reverse test finds "libera", so this shows that the match is case-sensitive.
  const auto nowhere = run(read_inventory(*source, "alice", "LIBERA"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), MigrateError(NetworkNotFound{"LIBERA"}));
}

TEST_F(InventoryTest, DigestsOfACopyAgreeAndOneChangedValueShowsInItsTableOnly) {
  const std::string target_db = cluster().create_database_with_extras();
  // Another user goes in first and takes up ids, so alice's rows cannot simply land on the ids
  // they had in the source.
  test::seed(cluster(), target_db, test::standard_user("carol"));
  auto target = test::connect(target_db);
  // Taken before the migration, so it records the source rows as they stood beforehand.
  const auto inv = run(read_inventory(*source, "alice"));
  ASSERT_TRUE(inv);
  ASSERT_TRUE(run(migrate_user(*source, target, "alice")));

  const DigestScope scope{"alice", std::nullopt, true};
  auto arrived = run(read_digest(target, scope));
  ASSERT_TRUE(arrived) << arrived.error().describe();
  EXPECT_EQ(*arrived, inv->moves);  // other ids, other session settings: the same digest

  struct Change {
    // The digest's label for the table expected to differ, which need not be a real table name, as
    // the third entry shows.
    const char* table;
    const char* sql;
  };
  // Each statement alters one value in one row, picked by min(id), and by very little. In
  // PostgreSQL # is XOR, so # 1 flips the lowest bit (0 becomes 1, 5 becomes 4), and one
  // microsecond is the finest step a timestamp stores.
  const Change changes[] = {
      {"Channel", R"(UPDATE "Channel" SET detach_after = detach_after # 1 WHERE id = (SELECT min(c.id) FROM
                     "Channel" c JOIN "Network" n ON c.network = n.id JOIN "User" u ON n."user" = u.id
                     WHERE u.username = 'alice'))"},
      {"Network", R"(UPDATE "Network" SET sasl_external_key = '\x00'::bytea WHERE id = (SELECT min(n.id) FROM
                     "Network" n JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice'))"},
      {"WebPushSubscription (no network)",
       R"(UPDATE "WebPushSubscription" SET updated_at = updated_at + interval '1 microsecond' WHERE id = (
          SELECT min(w.id) FROM "WebPushSubscription" w JOIN "User" u ON w."user" = u.id
          WHERE u.username = 'alice' AND w.network IS NULL))"},
  };
  for (const auto& change : changes) {
    // Changed and read back in one transaction, then undone.
    ASSERT_TRUE(run(target.execute("BEGIN")));
    SCOPED_TRACE(change.table);
    const auto updated = run(target.execute(change.sql));
    ASSERT_TRUE(updated) << updated.error().describe();
    // Read over the same connection, since the uncommitted change is invisible to others.
    auto changed = run(read_digest(target, scope));
    // Rolled back before the digest result is checked, so each change starts again from the
    // migrated state and differences do not add up.
    ASSERT_TRUE(run(target.execute("ROLLBACK")));
    ASSERT_TRUE(changed) << changed.error().describe();
    // Compares the whole list, so a change that also disturbed another table's digest would fail
    // too.
    EXPECT_EQ(differing_tables(inv->moves, *changed), std::vector<std::string_view>{change.table});
  }
}

}  // namespace
}  // namespace brindle::migrate
