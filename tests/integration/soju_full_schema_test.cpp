// The full soju schema fixture and its history seeding.
#include "support/cluster.hpp"
#include "support/soju_full_schema.hpp"

#include "migrate/message_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindle::test {
namespace {

TEST(FullSojuSchema, ComputesTheSearchColumnAndSeedsHistoryInOrder) {
  auto& c = cluster();
  const auto db = create_full_soju_database(c);
  const auto other = create_full_soju_database(c);
  const auto user = c.rows(db, R"(INSERT INTO "User" (username) VALUES ('u') RETURNING id)")[0][0];
  EXPECT_NE(user, c.rows(other, R"(INSERT INTO "User" (username) VALUES ('u') RETURNING id)")[0][0]);
  const auto net = std::stoi(*c.rows(
      db, R"(INSERT INTO "Network" ("user", addr) VALUES ($1, 'irc://x') RETURNING id)", {user})[0][0]);

  const auto seeded =
      seed_history(c, db, net,
                   {{.target = "#a",
                     .pinned = true,
                     .messages = {{"raw 1", "2024-01-01 00:00:00.000001+00", "s", "Hello World"},
                                  {"raw 2", "infinity", "s", std::nullopt}}}});
  ASSERT_EQ(seeded.size(), 1u);
  ASSERT_EQ(seeded[0].message_ids.size(), 2u);
  EXPECT_LT(seeded[0].message_ids[0], seeded[0].message_ids[1]);
  EXPECT_EQ(c.rows(db, R"(SELECT text_search::text, time::text FROM "Message" ORDER BY id)"),
            (Rows{{"'hello':1 'world':2", "2024-01-01 00:00:00.000001+00"}, {std::nullopt, "infinity"}}));

  seed_bulk_history(c, db, net, {"#a", "bob"}, 50);
  EXPECT_EQ(
      c.rows(db, R"(SELECT t.target, count(*) FROM "Message" m JOIN "MessageTarget" t ON m.target = t.id )"
                 R"(GROUP BY 1 ORDER BY 1)"),
      (Rows{{"#a", "52"}, {"bob", "50"}}));
  // A GIN index over the generated column answers searches.
  EXPECT_EQ(
      c.rows(db,
             R"(SELECT count(*) FROM "Message" WHERE text_search @@ to_tsquery('search_simple', 'line & 7'))")
          [0][0],
      "2");  // line 7 of each target

  const auto id = migrate::message_id::decode(db_message_id(net, "#a", seeded[0].message_ids[1]));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->network, net);
  EXPECT_EQ(id->db, static_cast<std::uint64_t>(seeded[0].message_ids[1]));
}

}  // namespace
}  // namespace brindle::test
