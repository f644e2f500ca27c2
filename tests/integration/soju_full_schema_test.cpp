// The full soju schema fixture and its history seeding.
#include "support/cluster.hpp"
#include "support/soju_full_schema.hpp"

#include "migrate/message_id.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace brindle::test {
namespace {

// The same user is inserted into both databases and must get different ids, so an id taken from
// one database by mistake doesn't fit the other. The rest works on `db` alone.
TEST(FullSojuSchema, ComputesTheSearchColumnAndSeedsHistoryInOrder) {
  auto& c = cluster();
  const auto db = create_full_soju_database(c);
  const auto other = create_full_soju_database(c);
  const auto user = c.rows(db, R"(INSERT INTO "User" (username) VALUES ('u') RETURNING id)")[0][0];
  EXPECT_NE(user, c.rows(other, R"(INSERT INTO "User" (username) VALUES ('u') RETURNING id)")[0][0]);
  // Ids come back as text, so this one is parsed for seed_history(), which takes the network as a
  // number; `user` goes in as it came, as the text parameter $1.
  const auto net = std::stoi(*c.rows(
      db, R"(INSERT INTO "Network" ("user", addr) VALUES ($1, 'irc://x') RETURNING id)", {user})[0][0]);

  // The two messages cover both ends of what the columns take: a time one microsecond after
  // midnight with a text, and the time 'infinity' with a NULL text.
  const auto seeded =
      seed_history(c, db, net,
                   {{.target = "#a",
                     .pinned = true,
                     .messages = {{"raw 1", "2024-01-01 00:00:00.000001+00", "s", "Hello World"},
                                  {"raw 2", "infinity", "s", std::nullopt}}}});
  ASSERT_EQ(seeded.size(), 1u);
  ASSERT_EQ(seeded[0].message_ids.size(), 2u);
  // Ids must rise in the order the messages were given, since the next query sorts by id and
  // expects "raw 1" first.
  EXPECT_LT(seeded[0].message_ids[0], seeded[0].message_ids[1]);
  // No insert here names text_search, the server computes it: 'Hello World' becomes the lower-case
  // words with their positions, and a NULL text gives a NULL vector, not an empty one. The +00
  // holds only while the session's time zone has no offset.
  EXPECT_EQ(c.rows(db, R"(SELECT text_search::text, time::text FROM "Message" ORDER BY id)"),
            (Rows{{"'hello':1 'world':2", "2024-01-01 00:00:00.000001+00"}, {std::nullopt, "infinity"}}));

  // Adds 50 messages to each target. "#a" already has the two from above, hence 2 + 50 = 52, while
  // "bob" starts from nothing and ends at 50.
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

  // The id is encoded by the test support and decoded by the program's own code, so the two must
  // agree on the format. Network and row id have to come through unchanged.
  const auto id = migrate::message_id::decode(db_message_id(net, "#a", seeded[0].message_ids[1]));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->network, net);
  EXPECT_EQ(id->db, static_cast<std::uint64_t>(seeded[0].message_ids[1]));
}

// What soju creates besides the tables: its schema version in "Config" (one
// row only) and the indexes of its migrations, each on the columns soju
// gives it.
TEST(FullSojuSchema, HoldsSojusVersionAndIndexes) {
  auto& c = cluster();
  const auto db = create_full_soju_database(c);
  EXPECT_EQ(c.rows(db, R"(SELECT id, version FROM "Config")"), (Rows{{"1", "20"}}));
  // The refused row has id 2, not 1, so a unique key on id alone wouldn't be enough to turn it
  // away.
  EXPECT_THROW(c.exec(db, R"(INSERT INTO "Config" (id, version) VALUES (2, 20))"), std::runtime_error);
  // Unique indexes are left out, among them those behind primary keys. Names sort by byte, so
  // "MessageTarget_network_index" comes before "Message_target_index" ('T' is below '_'). The
  // latter is an index of "MessageTarget" despite its name, which the definition pins down.
  EXPECT_EQ(
      c.rows(db,
             "SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = 'public' AND indexdef NOT LIKE "
             "'CREATE UNIQUE %' ORDER BY 1"),
      (Rows{
          {"Channel_network_index",
           R"(CREATE INDEX "Channel_network_index" ON public."Channel" USING btree (network))"},
          {"DeliveryReceipt_network_index",
           R"(CREATE INDEX "DeliveryReceipt_network_index" ON public."DeliveryReceipt" USING btree (network))"},
          {"MessageIndex", R"(CREATE INDEX "MessageIndex" ON public."Message" USING btree (target, "time"))"},
          {"MessageSearchIndex",
           R"(CREATE INDEX "MessageSearchIndex" ON public."Message" USING gin (text_search))"},
          {"MessageTarget_network_index",
           R"(CREATE INDEX "MessageTarget_network_index" ON public."MessageTarget" USING btree (network))"},
          {"Message_target_index",
           R"(CREATE INDEX "Message_target_index" ON public."MessageTarget" USING btree (target))"},
          {"Network_user_index",
           R"(CREATE INDEX "Network_user_index" ON public."Network" USING btree ("user"))"},
          {"ReadReceipt_network_index",
           R"(CREATE INDEX "ReadReceipt_network_index" ON public."ReadReceipt" USING btree (network))"},
          {"WebPushSubscription_network_index",
           R"(CREATE INDEX "WebPushSubscription_network_index" ON public."WebPushSubscription" USING btree (network))"},
          {"WebPushSubscription_user_index",
           R"(CREATE INDEX "WebPushSubscription_user_index" ON public."WebPushSubscription" USING btree ("user"))"},
      }));
}

// The tests' soju-like schema (soju_schema_sql()) has the columns of soju's
// in another order, on purpose; otherwise the six moved tables agree with
// soju's column for column, constraint for constraint.
TEST(FullSojuSchema, TheReorderedSchemaAgreesWithSojus) {
  auto& c = cluster();
  constexpr std::string_view moved =
      "('User', 'Network', 'Channel', 'ReadReceipt', 'DeliveryReceipt', 'WebPushSubscription')";
  // Sorted by column name and without the ordinal position, so the different column order doesn't
  // count as a difference.
  const std::string columns =
      "SELECT table_name, column_name, data_type, character_maximum_length, is_nullable, column_default "
      "FROM information_schema.columns WHERE table_schema = 'public' AND table_name IN " +
      std::string(moved) + " ORDER BY 1, 2";
  // Constraint names aren't selected, only kind and definition, so two constraints that differ in
  // name alone agree. Sorting by the definition too gives both sides the same order.
  const std::string constraints =
      "SELECT cl.relname, co.contype, pg_get_constraintdef(co.oid) FROM pg_constraint co "
      "JOIN pg_class cl ON co.conrelid = cl.oid WHERE cl.relnamespace = 'public'::regnamespace "
      "AND cl.relname IN " +
      std::string(moved) + " ORDER BY 1, 2, 3";
  const auto soju = create_full_soju_database(c);
  const auto ours = c.create_database();
  for (const std::string& sql : {columns, constraints}) {
    const Rows expected = c.rows(soju, sql);
    // Two empty results would be equal as well; this keeps a query that matches nothing from
    // passing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(c.rows(ours, sql), expected) << sql;
  }
}

}  // namespace
}  // namespace brindle::test
