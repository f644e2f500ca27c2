// The library's own per-row work, without a server: a copier reading rows
// from an in-memory result and handing each insert to a client that answers
// at once. What is left is column lookup, decoding, binding and the
// coroutine machinery of one awaited statement per row.
#include "migrate/operations.hpp"
#include "migrate/tables.hpp"
#include "support/results.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace brindle;

namespace tables = migrate::tables;

// A "Channel" read result of `rows` rows, in the library's binary form, its
// columns as the catalogue lists them; every fourth value of a nullable
// column is NULL.
pg::Result channel_rows(int rows, std::vector<std::string>& keep) {
  std::vector<const tables::Column*> read;
  std::vector<test::Column> columns;
  for (const tables::Column& c : tables::channel.columns) {
    if (c.from != tables::From::source) continue;
    read.push_back(&c);
    columns.push_back(
        {std::string(c.name), c.type == tables::Type::text ? pg::oid::varchar : tables::bound_oid(c.type)});
  }
  keep.clear();
  keep.reserve(static_cast<std::size_t>(rows) * read.size());  // no reallocation: the values view these
  std::vector<std::vector<pg::Param>> data;
  for (int i = 0; i < rows; ++i) {
    std::vector<pg::Param> row;
    for (std::size_t k = 0; k < read.size(); ++k) {
      const tables::Column& c = *read[k];
      if (c.nullable && (i + static_cast<int>(k)) % 4 == 0) {
        row.push_back(pg::Param::null(columns[k].type));
        continue;
      }
      switch (c.type) {
        case tables::Type::boolean: row.push_back(pg::param(i % 5 == 0)); break;
        case tables::Type::int4: row.push_back(pg::param(std::int32_t{i % 7 * 60})); break;
        case tables::Type::timestamptz:
          row.push_back(pg::param(pg::Timestamp{std::chrono::microseconds(1'700'000'000'000'000 + i)}));
          break;
        default:
          keep.push_back(std::string(c.name) + "-" + std::to_string(i) + "-0123456789abcdef");
          row.push_back(pg::Param::view(columns[k].type, keep.back()));
          break;
      }
    }
    data.push_back(std::move(row));
  }
  return test::make_result(columns, std::move(data));
}

// Hands out one prepared result for the read; answers every insert at once.
class InstantClient final : public pg::Client {
 public:
  std::optional<pg::Result> next;
  std::uint64_t statements = 0;
  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation, std::string_view,
                                                             pg::Params params) override {
    ++statements;
    benchmark::DoNotOptimize(params.data());
    if (next) {
      pg::Result r = std::move(*next);
      next.reset();
      co_return r;
    }
    co_return pg::Result{};
  }
};

void BM_copy_channels(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  std::vector<std::string> keep;
  asio::io_context io;
  InstantClient source;
  InstantClient target;
  for (auto _ : state) {
    state.PauseTiming();
    source.next = channel_rows(rows, keep);
    state.ResumeTiming();
    asio::co_spawn(io, migrate::copy_channels(source, target, 1, 2), asio::detached);
    io.restart();
    io.run();
  }
  state.SetItemsProcessed(state.iterations() * rows);
  if (target.statements != static_cast<std::uint64_t>(state.iterations()) * static_cast<std::uint64_t>(rows))
    state.SkipWithError("not every row was inserted");
}
BENCHMARK(BM_copy_channels)->Arg(1000)->Arg(20000);

// The last integer column of a channel row, read by name: the lookup the
// copiers do for every value.
constexpr std::string_view last_int_column = [] {
  std::string_view name;
  for (const tables::Column& c : tables::channel.columns)
    if (c.from == tables::From::source && c.type == tables::Type::int4) name = c.name;
  return name;
}();
static_assert(!last_int_column.empty());

void BM_row_get_by_name(benchmark::State& state) {
  std::vector<std::string> keep;
  const pg::Result r = channel_rows(1, keep);
  for (auto _ : state) {
    auto v = r[0].get<std::int32_t>(last_int_column);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_row_get_by_name);

}  // namespace

BENCHMARK_MAIN();
