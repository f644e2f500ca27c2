// A batch of 1,000 generated users through the brindle program with
// --jobs 8: every user arrives whole and verified, nobody else in the target
// is touched, and nothing of them is left in the source.
#include "cli_fixture.hpp"
#include "support/scratch_database.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>

namespace brindle::test {
namespace {

using nlohmann::json;

// Fills a source database with SQL, moves all its users to a second database through one run of
// the command-line program, and compares the two sides as sorted text. The generating script runs
// on the server with user_count put in for its placeholder, and contents() turns a database into
// one string that leaves out ids. That string is taken from the source before the run, because a
// successful move empties the source, and from the target afterwards. A user seeded in the target
// beforehand is snapshotted before and after the run, and a filter in the query keeps her out of
// the compared text.
constexpr int user_count = 1000;

// Small users made by the server itself: one or two networks, two channels,
// a read and a delivery receipt and a subscription per network, one
// subscription without a network; values vary with the user.
constexpr std::string_view generate_sql = R"sql(
INSERT INTO "User" (username, password, admin, nick, realname, enabled, max_networks)
  SELECT 'load' || lpad(g::text, 4, '0'), CASE WHEN g % 5 = 0 THEN NULL ELSE 'pw-SECRET-' || g END, g % 7 = 0,
         CASE WHEN g % 3 = 0 THEN '' ELSE 'nick' || g END, 'Lóad ' || g, g % 11 <> 0, g - 500
  FROM generate_series(1, @count@) g;
INSERT INTO "Network" ("user", name, addr, nick, pass, sasl_mechanism, sasl_external_cert)
  SELECT u.id, CASE WHEN k = 1 THEN 'net' END, 'ircs://irc' || k || '.example:6697', 'n' || u.id,
         'pass-SECRET-' || u.id, CASE WHEN u.id % 3 = 0 THEN 'PLAIN'::sasl_mechanism END,
         CASE WHEN u.id % 2 = 0 THEN '\x00ff'::bytea || int4send(u.id) END
  FROM "User" u, generate_series(1, 2) k WHERE k = 1 OR u.id % 4 = 0 ORDER BY u.id, k;
INSERT INTO "Channel" (network, name, key, detached, relay_detached)
  SELECT n.id, '#c' || k, CASE WHEN k = 1 THEN NULL ELSE '' END, k = 2, n.id % 3 FROM "Network" n, generate_series(1, 2) k;
INSERT INTO "ReadReceipt" (network, target, timestamp)
  SELECT id, '#c1', timestamptz '2024-01-01 00:00:00+00' + id * interval '1.000001 second' FROM "Network";
INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid) SELECT id, '#c1', '', 'm' || id FROM "Network";
INSERT INTO "WebPushSubscription" (created_at, updated_at, "user", network, endpoint, key_auth)
  SELECT timestamptz '2023-01-01 00:00:00+00', now(), "user", id, 'https://push.example/n/' || id, 'auth' || id
  FROM "Network";
INSERT INTO "WebPushSubscription" (created_at, updated_at, "user", network, endpoint)
  SELECT timestamptz '2022-01-01 00:00:00+00', timestamptz '2022-06-01 00:00:00+00', id, NULL,
         'https://push.example/u/' || id FROM "User";
)sql";

// Everything under every user, without ids: each row tagged with its user's
// name and its network's position among the user's networks. Sorted.
constexpr std::string_view contents_sql = R"sql(
WITH u AS (SELECT id, username FROM "User"),
n AS (SELECT n.*, u.username AS owner, row_number() OVER (PARTITION BY n."user" ORDER BY n.id) AS pos
      FROM "Network" n JOIN u ON n."user" = u.id)
SELECT line FROM (
  SELECT 'user ' || row(username, password, admin, nick, realname, enabled, max_networks)::text AS line FROM "User"
  UNION ALL SELECT 'network ' || row(owner, pos, name, addr, nick, username, realname, certfp, pass,
      connect_commands, sasl_mechanism, sasl_plain_username, sasl_plain_password, sasl_external_cert,
      sasl_external_key, auto_away, enabled)::text FROM n
  UNION ALL SELECT 'channel ' || row(n.owner, n.pos, c.name, c.key, c.detached, c.detached_internal_msgid,
      c.relay_detached, c.reattach_on, c.detach_after, c.detach_on)::text FROM "Channel" c JOIN n ON c.network = n.id
  UNION ALL SELECT 'read ' || row(n.owner, n.pos, r.target, r.timestamp)::text
      FROM "ReadReceipt" r JOIN n ON r.network = n.id
  UNION ALL SELECT 'delivery ' || row(n.owner, n.pos, d.target, d.client, d.internal_msgid)::text
      FROM "DeliveryReceipt" d JOIN n ON d.network = n.id
  UNION ALL SELECT 'push ' || row(u.username, n.pos, w.created_at, w.updated_at, w.endpoint, w.key_vapid,
      w.key_auth, w.key_p256dh)::text
      FROM "WebPushSubscription" w JOIN u ON w."user" = u.id LEFT JOIN n ON w.network = n.id
) s WHERE line NOT LIKE '%carol%' ORDER BY line COLLATE "C"
)sql";

// Joins the rows of contents_sql into one string, so two databases compare with a single ==. The
// query sorts by bytes, so equal contents give equal strings whatever the insertion order or
// locale. In a row cast to text a NULL prints as nothing and an empty string as "", which keeps
// the two apart. The line itself is never NULL, so r[0] is dereferenced without a check.
std::string contents(Cluster& c, std::string_view db) {
  std::string out;
  for (const auto& r : c.rows(db, contents_sql)) out += *r[0] + "\n";
  return out;
}

class Load : public CliTest {};

TEST_F(Load, AThousandUsersWithEightJobs) {
  std::string sql(generate_sql);
  // 7 is the length of @count@. The placeholder must be present in the script: with find()
  // returning npos, replace() throws std::out_of_range.
  sql.replace(sql.find("@count@"), 7, std::to_string(user_count));
  c.exec(src, sql);
  seed(c, dst, standard_user("carol"));
  const std::string carol = snapshot_user(c, dst, "carol");
  const std::string moved = contents(c, src);
  // Shows that the generator made enough, since two nearly empty texts would also compare equal. A
  // user with one network gives 8 lines (user, network, two channels, two receipts, two
  // subscriptions) and one with two networks gives 14. Of 1,000 consecutive ids a quarter are
  // divisible by 4, so 750 * 8 + 250 * 14 = 9,500 lines stand against the bound of 8,000.
  ASSERT_GT(line_count(moved), user_count * 8);

  const std::string file = c.socket_dir() + "/load-users-" + src;
  {
    // The inner scope closes the stream, which flushes the names to the file before the program
    // reads it.
    std::ofstream f(file);
    for (const auto& r : c.rows(src, R"(SELECT username FROM "User" ORDER BY username)")) f << *r[0] << "\n";
  }
  // Seeding and comparing stay outside the measured time. The figure is recorded and printed, but
  // no expectation bounds it, so a slow machine does not fail the test.
  const auto start = std::chrono::steady_clock::now();
  const auto r = brindle({"migrate", source(), target(), "--jobs", "8", "--json", "--users-from", file});
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("[ figures  ] %d users with --jobs 8 in %.1f s\n", user_count, seconds);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err, "");

  const json doc = json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), static_cast<std::size_t>(user_count));
  int verified = 0;
  for (const auto& u : doc["results"]) {
    EXPECT_EQ(u["ok"], true) << u.dump();
    EXPECT_EQ(u["state"], "moved") << u.dump();
    verified += u["verified"] == true;
  }
  EXPECT_EQ(verified, user_count);
  EXPECT_EQ(doc["summary"]["succeeded"], user_count);

  // Each line carries its network's position among the user's networks, ordered by id, so this
  // also fails if a user's networks were inserted in another order than the source's.
  EXPECT_EQ(contents(c, dst), moved);
  EXPECT_EQ(snapshot_user(c, dst, "carol"), carol);
  for (const char* table :
       {"User", "Network", "Channel", "ReadReceipt", "DeliveryReceipt", "WebPushSubscription"})
    EXPECT_EQ(count(c, src, "SELECT count(*) FROM \"" + std::string(table) + "\""), 0) << table;
}

}  // namespace
}  // namespace brindle::test
