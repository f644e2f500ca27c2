// Values at the edges of every column survive both migrations unchanged:
// NULL apart from empty, multibyte UTF-8, names of 255 characters, CR/LF in
// text, every byte value in bytea, empty bytea, instants with microseconds,
// at the ends of the server's range and infinite, INT32_MIN and INT32_MAX in
// every integer column, each sasl_mechanism label and NULL.
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace brindle::migrate {
namespace {

using test::cluster;

constexpr int int_min = std::numeric_limits<std::int32_t>::min();
constexpr int int_max = std::numeric_limits<std::int32_t>::max();

// `n` characters (not bytes) of one- to four-byte UTF-8, after `tag`.
std::string characters(std::string_view tag, std::size_t n) {
  static const char* const pieces[] = {"a", "é", "字", "🎉", "Ω", "\xe2\x80\x8b" /* zero-width space */};
  std::string out(tag);
  for (std::size_t i = tag.size(); i < n; ++i) out += pieces[i % std::size(pieces)];
  return out;
}

std::string every_byte() {
  std::string out;
  for (int b = 0; b < 256; ++b) out += static_cast<char>(b);
  return out;
}

std::string every_byte_reversed() {
  std::string b = every_byte();
  return {b.rbegin(), b.rend()};
}

// Instants the server can hold, as it reads them, in UTC.
const char* const instants[] = {
    "2024-02-29 23:59:59.999999+00",    // microseconds, leap day
    "1969-12-31 23:59:59.999999+00",    // just before the Unix epoch
    "1970-01-01 00:00:00+00",           // the Unix epoch
    "2000-01-01 00:00:00.000001+00",    // just after the server's epoch
    "4713-11-24 00:00:00+00 BC",        // the server's first instant
    "294276-12-31 23:59:59.999999+00",  // the server's last instant
    "infinity",
    "-infinity",
};

test::SeedUser edge_user() {
  test::SeedUser u;
  u.username = characters("edge-", 255);
  u.password = "";
  u.nick = std::nullopt;
  u.realname = "Zoë \"Ω\" O'Brien 字 🎉\r\n\ttab";
  u.admin = true;
  u.enabled = false;
  u.max_networks = int_min;

  test::SeedNetwork full;
  full.name = characters("n-", 255);
  full.addr = characters("ircs://", 255);
  full.nick = "";
  full.username = std::nullopt;
  full.realname = "多字节 🎉";
  full.certfp = "";
  full.pass = "";
  full.connect_commands = "PRIVMSG NickServ :IDENTIFY x\r\nJOIN #a\r\n\n\rMODE +i\r\n" + characters("", 900);
  full.sasl_mechanism = "PLAIN";
  full.sasl_plain_username = "";
  full.sasl_plain_password = "pässwörd 🎉";
  full.sasl_external_cert = every_byte();
  full.sasl_external_key = std::string();
  full.auto_away = false;
  full.enabled = true;
  full.channels = {
      {characters("#", 255), "", true, "msg\r\nid", int_min, int_min, int_min, int_min},
      {"#max", std::nullopt, false, std::nullopt, int_max, int_max, int_max, int_max},
      {"#zero", "ключ", true, "", 0, -1, 1, 0},
  };
  for (std::size_t i = 0; i < std::size(instants); ++i)
    full.read_receipts.push_back({"#t" + std::to_string(i), instants[i]});
  full.read_receipts.push_back({characters("", 255), instants[0]});
  full.delivery_receipts = {
      {"", "", ""},
      {characters("", 255), characters("c", 255), characters("m", 255)},
      {"#a\r\n", "phone\t", "id\n"},
  };
  for (std::size_t i = 0; i < std::size(instants); ++i)
    full.subscriptions.push_back({instants[i], instants[std::size(instants) - 1 - i],
                                  "https://push.example/" + std::to_string(i) + "/" + characters("", 40),
                                  i % 2 ? test::Value("") : test::Value(std::nullopt), "ключ", std::nullopt});

  test::SeedNetwork external;  // no name, an empty address
  external.name = std::nullopt;
  external.addr = "";
  external.sasl_mechanism = "EXTERNAL";
  external.sasl_external_cert = std::string();
  external.sasl_external_key = every_byte_reversed();
  external.auto_away = true;
  external.enabled = false;

  test::SeedNetwork bare;  // every optional column NULL
  bare.name = "bare";
  bare.addr = "irc://bare";
  bare.sasl_mechanism = std::nullopt;

  u.networks = {std::move(full), std::move(external), std::move(bare)};
  for (std::size_t i = 0; i < std::size(instants); ++i)
    u.subscriptions.push_back(
        {instants[i], instants[i], "user/" + std::to_string(i), "", std::nullopt, "\r\n"});
  return u;
}

test::SeedUser max_user() {
  test::SeedUser u;
  u.username = "edge-max";
  u.password = std::nullopt;
  u.nick = "";
  u.realname = "";
  u.max_networks = int_max;
  return u;
}

// The user's instants as the server prints them (era included), sorted.
std::string instants_of(std::string_view db, std::string_view username) {
  std::string out;
  const std::string user(username);
  for (const auto& r : cluster().rows(db,
                                      R"(SELECT x FROM (
           SELECT r.timestamp::text AS x FROM "ReadReceipt" r JOIN "Network" n ON r.network = n.id
             JOIN "User" u ON n."user" = u.id WHERE u.username = $1
           UNION ALL SELECT w.created_at::text || ' / ' || w.updated_at::text FROM "WebPushSubscription" w
             JOIN "User" u ON w."user" = u.id WHERE u.username = $1) s ORDER BY x COLLATE "C")",
                                      {user}))
    out += *r[0] + "\n";
  return out;
}

class EdgeValues : public ::testing::Test {
 protected:
  void SetUp() override {
    const test::SeedUser users[] = {edge_user(), max_user()};
    test::seed(cluster(), source_db, users);
    edge_name = users[0].username;
    edge = test::snapshot_user(cluster(), source_db, edge_name);
    edge_instants = instants_of(source_db, edge_name);
  }

  test::ScratchDatabase source_db;
  test::ScratchDatabase target_db;
  std::string edge_name;
  std::string edge;
  std::string edge_instants;
};

TEST_F(EdgeValues, SurviveTheForwardMigration) {
  const std::string max = test::snapshot_user(cluster(), source_db, "edge-max");
  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  for (const std::string& name : {edge_name, std::string("edge-max")}) {
    const auto r = test::run_within(migrate_user(sc, tc, name));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << describe(r->error());
  }
  EXPECT_EQ(test::snapshot_user(cluster(), target_db, edge_name), edge);
  EXPECT_EQ(instants_of(target_db, edge_name), edge_instants);
  EXPECT_EQ(test::snapshot_user(cluster(), target_db, "edge-max"), max);
  EXPECT_EQ(test::count(cluster(), source_db, R"(SELECT count(*) FROM "User")"), 0);
}

TEST_F(EdgeValues, SurviveTheReverseMigration) {
  // Each network in turn, chosen by its 255-character name, its empty address, and by name.
  const std::string keep[] = {characters("n-", 255), "", "bare"};
  for (int position = 1; position <= 3; ++position) {
    SCOPED_TRACE("network " + std::to_string(position));
    const test::ScratchDatabase source_copy = test::ScratchDatabase::copy_of(source_db);
    const test::ScratchDatabase target;
    const std::string expected = test::snapshot_user_network(cluster(), source_copy, edge_name, position);
    pg::Connection sc = test::connect(source_copy);
    pg::Connection tc = test::connect(target);
    const auto r = test::run_within(reverse_migrate_user(sc, tc, edge_name, keep[position - 1]));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << describe(r->error());
    EXPECT_EQ(test::snapshot_user_network(cluster(), target, edge_name, 1), expected);
  }
}

}  // namespace
}  // namespace brindle::migrate
