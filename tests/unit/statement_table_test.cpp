// The table a failed pipelined statement is reported on, read from its text.
#include "pg/pipeline.hpp"

#include <gtest/gtest.h>

namespace brindle::pg::detail {
namespace {

TEST(StatementTable, NamesTheTableAfterIntoFromOrUpdate) {
  const struct {
    const char* sql;
    const char* table;
  } cases[] = {
      {R"(INSERT INTO "Channel" (network, name) VALUES ($1, $2))", "Channel"},
      {"INSERT INTO piped(id) VALUES ($1)", "piped"},
      {R"(DELETE FROM "User" WHERE username = $1)", "User"},
      {"UPDATE accounts SET x = 1", "accounts"},
      {R"(SELECT id FROM "odd ""name""" WHERE true)", R"(odd "name")"},
      {"SELECT 1", ""},
      {"COMMIT", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(statement_table(k.sql), k.table) << k.sql;
}

}  // namespace
}  // namespace brindle::pg::detail
