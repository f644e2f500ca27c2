/*
 * Builds libpq results in memory, without a connection, and wraps them as pg::Result. One function
 * does the building and returns failures as values; the others go through a wrapper that throws
 * them instead.
 */
#include "support/results.hpp"

#include <libpq-fe.h>

#include <memory>
#include <stdexcept>

namespace brindle::test {

std::expected<pg::Result, pg::Error> build_result(const std::vector<Column>& columns,
                                                  const std::vector<std::vector<pg::Param>>& rows,
                                                  std::uint64_t affected) {
  using pg::Error;
  using pg::ErrorKind;
  // Owns the libpq result so that each early error return clears it, until release() hands it to
  // the pg::Result.
  std::unique_ptr<PGresult, decltype(&PQclear)> native(PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK),
                                                       &PQclear);
  if (native == nullptr) return std::unexpected(Error(ErrorKind::usage, "out of memory"));
  std::vector<PGresAttDesc> attrs(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Borrowed only for the call below: PQsetResultAttrs copies the names, so `columns` need not
    // outlive the result.
    attrs[i].name = const_cast<char*>(columns[i].name.c_str());
    // Binary format: each value's bytes go in as they are, and its type is not checked against the
    // column's.
    attrs[i].format = 1;
    attrs[i].typid = columns[i].type;
    attrs[i].typlen = -1;
    attrs[i].atttypmod = -1;
  }
  if (PQsetResultAttrs(native.get(), static_cast<int>(attrs.size()), attrs.data()) == 0)
    return std::unexpected(Error(ErrorKind::usage, "could not set result columns"));
  // Rows go in ascending order because PQsetvalue can only append at the current row count.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Checked before rows[r][c] is indexed: one value for two columns fails here.
    if (rows[r].size() != columns.size())
      return std::unexpected(Error(ErrorKind::usage, "row width differs from the columns"));
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const pg::Param& v = rows[r][c];
      // libpq copies the value; a NULL is length -1.
      if (PQsetvalue(native.get(), static_cast<int>(r), static_cast<int>(c),
                     const_cast<char*>(v.is_null() ? "" : v.data()), v.is_null() ? -1 : v.length()) == 0)
        return std::unexpected(Error(ErrorKind::usage, "could not set a result value"));
    }
  }
  // The Result reads its columns and rows when it adopts the libpq result.
  return pg::Result(native.release(), affected);
}

pg::Result make_result(std::vector<Column> columns, std::vector<std::vector<pg::Param>> rows,
                       std::uint64_t affected) {
  auto r = build_result(columns, rows, affected);
  if (!r) throw std::runtime_error(r.error().describe());
  return std::move(*r);
}

pg::Result id_result(std::int32_t id) { return make_result({{"id", pg::oid::int4}}, {{pg::param(id)}}, 1); }

// Both loops are skipped, so the status stays PGRES_TUPLES_OK with zero rows, and only `affected`
// varies.
pg::Result command_result(std::uint64_t affected) { return make_result({}, {}, affected); }

}  // namespace brindle::test
