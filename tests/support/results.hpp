// Results built in memory, for fake clients and for reading rows without a
// server.
#pragma once

#include <brindle/pg.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace brindle::test {

struct Column {
  std::string name;
  pg::Oid type;
};

// A result of binary values in row-major order; fails when a row's width
// differs from the columns.
std::expected<pg::Result, pg::Error> build_result(const std::vector<Column>& columns,
                                                  const std::vector<std::vector<pg::Param>>& rows,
                                                  std::uint64_t affected = 0);

// The same, throwing on failure.
pg::Result make_result(std::vector<Column> columns, std::vector<std::vector<pg::Param>> rows,
                       std::uint64_t affected = 0);
pg::Result id_result(std::int32_t id);                  // one row, column "id"
pg::Result command_result(std::uint64_t affected = 1);  // no rows

}  // namespace brindle::test
