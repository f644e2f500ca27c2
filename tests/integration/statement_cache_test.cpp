// The per-connection prepared-statement cache against a real server: each
// statement is prepared once and then only executed, keyed by text and
// parameter types; refused and dropped statements leave the connection usable.
#include "support/cluster.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle::pg {
namespace {

using test::cluster;
using test::run;

const std::string& database() {
  static const std::string name = cluster().create_empty_database();
  return name;
}

Connection open(bool cache) {
  auto c = run(Connection::connect(cluster().conninfo(database()), {.cache_statements = cache}));
  if (!c) throw std::runtime_error(c.error().describe());
  return std::move(*c);
}

template <class T>
T value_of(std::expected<T, Error> e) {
  if (!e) throw std::runtime_error(e.error().describe());
  return std::move(*e);
}

constexpr std::string_view list_prepared_sql =
    "SELECT statement FROM pg_prepared_statements ORDER BY prepare_time, name";

// The statements the server holds prepared for this connection's session.
std::vector<std::string> prepared_on(Connection& c) {
  std::vector<std::string> out;
  for (const Row row : value_of(run(c.query(list_prepared_sql))))
    out.push_back(value_of(row.get<std::string>("statement")));
  return out;
}

TEST(StatementCache, PreparesEachStatementOnceAndThenOnlyExecutesIt) {
  cluster().exec(database(), "CREATE TABLE cache_once (v int4 NOT NULL)");
  Connection c = open(true);
  constexpr std::string_view insert = "INSERT INTO cache_once (v) VALUES ($1)";
  for (std::int32_t v : {7, 8, 9}) {
    const std::array params{param(v)};
    EXPECT_EQ(value_of(run(c.execute(insert, params))), 1u);
  }
  // The listing is itself prepared before it runs, so it lists itself.
  EXPECT_EQ(prepared_on(c), (std::vector<std::string>{std::string(insert), std::string(list_prepared_sql)}));
  EXPECT_EQ(cluster().rows(database(), "SELECT v FROM cache_once ORDER BY v"),
            (test::Rows{{"7"}, {"8"}, {"9"}}));
}

TEST(StatementCache, TheSameTextWithOtherParameterTypesIsPreparedApart) {
  Connection c = open(true);
  constexpr std::string_view sql = "SELECT pg_typeof($1)::text AS type, $1::text AS value";
  const struct {
    const char* name;
    Param value;
    const char* type;
    const char* text;
  } cases[] = {
      {"int4", param(std::int32_t{42}), "integer", "42"},
      {"text", param("forty-two"), "text", "forty-two"},
      {"int4_again", param(std::int32_t{-1}), "integer", "-1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::array params{k.value};
    const Result r = value_of(run(c.query_one(sql, params)));
    EXPECT_EQ(value_of(r[0].get<std::string>("type")), k.type);
    EXPECT_EQ(value_of(r[0].get<std::string>("value")), k.text);
  }
  EXPECT_EQ(prepared_on(c).size(), 3u);  // two typings of `sql`, and the listing
}

TEST(StatementCache, AStatementTheServerRefusesIsNotKeptAndTheConnectionGoesOn) {
  Connection c = open(true);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = run(c.query("SELEC 1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::server);
    EXPECT_EQ(refused.error().sqlstate(), "42601");
  }
  EXPECT_EQ(value_of(value_of(run(c.query_one("SELECT 1::int4 AS one")))[0].get<std::int32_t>("one")), 1);
  EXPECT_EQ(prepared_on(c),
            (std::vector<std::string>{"SELECT 1::int4 AS one", std::string(list_prepared_sql)}));
}

// Something on the session drops the prepared statements: the next cached
// statement fails as the server says, and the one after is prepared again.
TEST(StatementCache, DroppedStatementsFailOnceAndArePreparedAgain) {
  Connection c = open(true);
  constexpr std::string_view sql = "SELECT 5::int4 AS five";
  ASSERT_TRUE(run(c.query_one(sql)));
  ASSERT_TRUE(run(c.execute("DEALLOCATE ALL")));
  auto gone = run(c.query_one(sql));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().sqlstate(), "26000");
  EXPECT_EQ(value_of(value_of(run(c.query_one(sql)))[0].get<std::int32_t>("five")), 5);
}

TEST(StatementCache, IsOffByDefault) {
  Connection c = open(false);
  ASSERT_TRUE(run(c.query_one("SELECT 1::int4 AS one")));
  EXPECT_TRUE(prepared_on(c).empty());
}

}  // namespace
}  // namespace brindle::pg
