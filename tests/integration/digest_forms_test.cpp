// The library tables' digests in both ways of hashing rows, against a real
// server: a copy with other ids agrees, and a changed value, values swapped
// between two rows, an extra row or a missing one shows in its table only;
// message ids hashed as texts given by row id.
#include "migrate/digest.hpp"
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"

#include <brindle/migrate.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

namespace brindle::migrate {
namespace {

using test::cluster;
using test::run;

// alice's first row of a table under her networks, by id.
std::string first_of(std::string_view table) {
  return "(SELECT min(t.id) FROM \"" + std::string(table) +
         R"(" t JOIN "Network" n ON t.network = n.id JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice'))";
}
std::string last_of(std::string_view table) {
  std::string sql = first_of(table);
  sql.replace(sql.find("min("), 4, "max(");
  return sql;
}

TEST(DigestForms, EitherHashFindsEveryChangeInItsTableOnly) {
  const std::string source_db = cluster().create_database_with_extras();
  const std::string target_db = cluster().create_database_with_extras();
  const test::SeedUser users[] = {test::standard_user("alice"), test::standard_user("bob")};
  test::seed(cluster(), source_db, users);
  test::seed(cluster(), target_db, test::standard_user("carol"));  // alice's copy gets other ids
  auto source = test::connect(source_db);
  auto target = test::connect(target_db);
  const DigestScope scope{"alice", std::nullopt, true};
  const DigestForm text{.hash = RowHash::text}, typed{.hash = RowHash::typed};
  auto before_text = run(read_digest(source, scope, text));
  auto before_typed = run(read_digest(source, scope, typed));
  ASSERT_TRUE(before_text && before_typed);
  EXPECT_EQ(*before_text, *run(read_digest(source, scope)));  // the library's own form
  EXPECT_NE(*before_text, *before_typed);
  ASSERT_TRUE(run(migrate_user(source, target, "alice")));

  struct Change {
    const char* name;
    const char* table;
    std::string sql;
  };
  const Change changes[] = {
      {"one value changed", "Channel",
       R"(UPDATE "Channel" SET detach_after = detach_after # 1 WHERE id = )" + first_of("Channel")},
      {"bytes changed", "Network",
       R"(UPDATE "Network" SET sasl_external_key = '\x00'::bytea WHERE id = )" +
           std::string(R"((SELECT min(n.id) FROM "Network" n JOIN "User" u ON n."user" = u.id )"
                       R"(WHERE u.username = 'alice'))")},
      {"an enumerated label changed", "Network",
       R"(UPDATE "Network" SET sasl_mechanism = CASE WHEN sasl_mechanism = 'PLAIN' THEN 'EXTERNAL'::sasl_mechanism ELSE 'PLAIN'::sasl_mechanism END )"
       R"(WHERE id = (SELECT min(n.id) FROM "Network" n JOIN "User" u ON n."user" = u.id WHERE u.username = 'alice'))"},
      // Sums of hashes that are linear in their columns do not see this.
      {"values swapped between two rows", "ReadReceipt",
       R"(WITH a AS (SELECT timestamp FROM "ReadReceipt" WHERE id = )" + first_of("ReadReceipt") +
           R"(), b AS (SELECT timestamp FROM "ReadReceipt" WHERE id = )" + last_of("ReadReceipt") +
           R"() UPDATE "ReadReceipt" r SET timestamp = CASE WHEN r.id = )" + first_of("ReadReceipt") +
           " THEN (SELECT timestamp FROM b) ELSE (SELECT timestamp FROM a) END WHERE r.id IN (" +
           first_of("ReadReceipt") + ", " + last_of("ReadReceipt") + ")"},
      {"an extra row", "DeliveryReceipt",
       R"(INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid) )"
       R"(SELECT network, target, 'extra', internal_msgid FROM "DeliveryReceipt" WHERE id = )" +
           first_of("DeliveryReceipt")},
      {"a missing row", "DeliveryReceipt",
       R"(DELETE FROM "DeliveryReceipt" WHERE id = )" + last_of("DeliveryReceipt")},
  };
  for (const DigestForm& form : {text, typed}) {
    SCOPED_TRACE(form.hash == RowHash::typed ? "typed record hash" : "md5 of the text");
    const Digest& before = form.hash == RowHash::typed ? *before_typed : *before_text;
    auto arrived = run(read_digest(target, scope, form));
    ASSERT_TRUE(arrived) << arrived.error().describe();
    EXPECT_EQ(*arrived, before);  // other ids, another database: the same digest
    for (const auto& change : changes) {
      SCOPED_TRACE(change.name);
      // Changed and read back in one transaction, then undone.
      ASSERT_TRUE(run(target.execute("BEGIN")));
      const auto updated = run(target.execute(change.sql));
      ASSERT_TRUE(updated) << updated.error().describe();
      EXPECT_GE(*updated, 1);
      auto changed = run(read_digest(target, scope, form));
      ASSERT_TRUE(run(target.execute("ROLLBACK")));
      ASSERT_TRUE(changed) << changed.error().describe();
      EXPECT_EQ(differing_tables(before, *changed), std::vector<std::string_view>{change.table});
    }
  }

  // Counted only: the same rows, no sums.
  auto counted = run(read_digest(target, scope, {.counted = true}));
  ASSERT_TRUE(counted);
  ASSERT_EQ(counted->tables.size(), before_text->tables.size());
  for (std::size_t i = 0; i < counted->tables.size(); ++i) {
    EXPECT_EQ(counted->tables[i].rows, before_text->tables[i].rows) << counted->tables[i].table;
    EXPECT_EQ(counted->tables[i].sum, "");
  }
}

// The message id columns hashed with texts given by row id: a named row
// hashes as if its column held the text, while it stores the value given
// with it, and as no text otherwise; any other row as if it held "b" and its
// value's UTF-8 bytes in hex. Checked against the plain digest of the columns
// made to hold exactly that; one text changed, or a named row storing
// another value, shows in its table only; a text or value holding the lists'
// separator, or lists differing in number, are refused.
TEST(DigestForms, MessageIdsHashedAsGivenTextsAgreeWithTheColumnsHoldingThem) {
  const std::string db = cluster().create_database_with_extras();
  test::seed(cluster(), db, test::standard_user("alice"));
  auto client = test::connect(db);
  const DigestScope scope{"alice", std::nullopt, true};
  ASSERT_TRUE(run(client.execute("BEGIN")));
  ASSERT_TRUE(run(client.execute(R"(UPDATE "DeliveryReceipt" SET internal_msgid = 'v' || id)")));
  ASSERT_TRUE(run(client.execute(
      R"(UPDATE "Channel" SET detached_internal_msgid = 'w' || id || 'é' WHERE id % 3 <> 0)")));
  ASSERT_TRUE(run(client.execute(R"(UPDATE "Channel" SET detached_internal_msgid = NULL WHERE id % 3 = 0)")));

  // Every other row holding a value named, with a text of its own; what each
  // row is hashed as, kept to write into the columns afterwards.
  auto hex = [](std::string_view bytes) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out = "b";
    for (const unsigned char b : bytes) {
      out += digits[b >> 4];
      out += digits[b & 15];
    }
    return out;
  };
  std::array<ReplacedTexts, carried::message_id_columns.size()> texts;
  std::array<std::vector<std::pair<std::int32_t, std::string>>, carried::message_id_columns.size()> as_hashed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& c = carried::message_id_columns[i];
    auto rows =
        run(client.query("SELECT id, \"" + std::string(c.column) + "\" AS v FROM \"" + std::string(c.table) +
                         "\" WHERE \"" + std::string(c.column) + "\" IS NOT NULL ORDER BY id"));
    ASSERT_TRUE(rows) << rows.error().describe();
    ASSERT_GT(rows->size(), 1u) << c.table;
    bool named = true;
    for (const pg::Row row : *rows) {
      const std::int32_t id = *row.get<std::int32_t>("id");
      const std::string value = *row.get<std::string>("v");
      if (named) {
        texts[i].ids.push_back(id);
        texts[i].texts.push_back("it" + std::to_string(id));
        texts[i].stored.push_back(value);
      }
      as_hashed[i].emplace_back(id, named ? texts[i].texts.back() : hex(value));
      named = !named;
    }
  }

  for (const RowHash form : {RowHash::text, RowHash::typed}) {
    SCOPED_TRACE(form == RowHash::typed ? "typed record hash" : "md5 of the text");
    auto given = run(read_digest_with_message_ids(client, scope, texts, form));
    ASSERT_TRUE(given) << given.error().describe();
    ASSERT_EQ(given->size(), texts.size());

    ASSERT_TRUE(run(client.execute("SAVEPOINT held")));
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const auto& c = carried::message_id_columns[i];
      const std::string write =
          "UPDATE \"" + std::string(c.table) + "\" SET \"" + std::string(c.column) + "\" = $2 WHERE id = $1";
      for (const auto& [id, value] : as_hashed[i]) {
        const std::array<pg::Param, 2> params = {pg::param(id), pg::param(value)};
        ASSERT_TRUE(run(client.execute(write, params)));
      }
    }
    auto holding = run(read_digest(client, scope, DigestForm{.hash = form}));
    ASSERT_TRUE(run(client.execute("ROLLBACK TO SAVEPOINT held")));
    ASSERT_TRUE(holding) << holding.error().describe();
    for (const TableDigest& g : *given) {
      const auto h = std::find_if(holding->tables.begin(), holding->tables.end(),
                                  [&](const TableDigest& t) { return t.table == g.table; });
      ASSERT_NE(h, holding->tables.end()) << g.table;
      EXPECT_EQ(g, *h);
    }

    auto changed = texts;
    changed[1].texts.back() += "x";
    auto other = run(read_digest_with_message_ids(client, scope, changed, form));
    ASSERT_TRUE(other) << other.error().describe();
    EXPECT_EQ((*other)[0], (*given)[0]);
    EXPECT_NE((*other)[1], (*given)[1]);
    EXPECT_EQ((*other)[1].rows, (*given)[1].rows);

    auto stale = texts;
    stale[0].stored.front() += "x";
    auto differs = run(read_digest_with_message_ids(client, scope, stale, form));
    ASSERT_TRUE(differs) << differs.error().describe();
    EXPECT_NE((*differs)[0], (*given)[0]);
    EXPECT_EQ((*differs)[0].rows, (*given)[0].rows);
    EXPECT_EQ((*differs)[1], (*given)[1]);
  }
  auto comma = texts;
  comma[0].texts.front() += ",1";
  auto comma_stored = texts;
  comma_stored[1].stored.back() += ",1";
  auto uneven = texts;
  uneven[1].ids.pop_back();
  auto uneven_stored = texts;
  uneven_stored[0].stored.pop_back();
  for (const auto* refused : {&comma, &comma_stored, &uneven, &uneven_stored}) {
    auto r = run(read_digest_with_message_ids(client, scope, *refused, RowHash::typed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), pg::ErrorKind::usage);
  }
  ASSERT_TRUE(run(client.execute("ROLLBACK")));
}

}  // namespace
}  // namespace brindle::migrate
