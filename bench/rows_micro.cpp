// The library's own per-row work, without a server: a copier reading rows
// from an in-memory result and handing each insert to a client that answers
// at once. What is left is column lookup, decoding, binding and the
// coroutine machinery of one awaited statement per row.
#include "migrate/operations.hpp"
#include "support/results.hpp"

#include <brindle/pg.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <benchmark/benchmark.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace brindle;

pg::Param text(const std::string& s) { return pg::param(std::string_view(s)); }

// A "Channel" read result of `rows` rows, in the library's binary form.
pg::Result channel_rows(int rows, std::vector<std::string>& keep) {
  const std::vector<test::Column> columns{
      {"name", pg::oid::varchar},         {"key", pg::oid::varchar},
      {"detached", pg::oid::boolean},     {"detached_internal_msgid", pg::oid::varchar},
      {"relay_detached", pg::oid::int4},  {"reattach_on", pg::oid::int4},
      {"detach_after", pg::oid::int4},    {"detach_on", pg::oid::int4}};
  keep.clear();
  keep.reserve(static_cast<std::size_t>(rows) * 3);
  std::vector<std::vector<pg::Param>> data;
  for (int i = 0; i < rows; ++i) {
    keep.push_back("#channel-" + std::to_string(i));
    const std::string& name = keep.back();
    keep.push_back("key-" + std::to_string(i));
    const std::string& key = keep.back();
    keep.push_back("msg-0123456789abcdef0123456789abcdef");
    const std::string& msgid = keep.back();
    data.push_back({text(name), i % 4 == 0 ? pg::Param::null(pg::oid::text) : text(key),
                    pg::param(i % 5 == 0), i % 5 == 0 ? text(msgid) : pg::Param::null(pg::oid::text),
                    pg::param(std::int32_t{i % 3}), pg::param(std::int32_t{i % 2}),
                    pg::param(std::int32_t{i % 7 * 60}), pg::param(std::int32_t{i % 4})});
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

// One column read by name on an eight-column row: the lookup the copiers do
// for every value.
void BM_row_get_by_name(benchmark::State& state) {
  std::vector<std::string> keep;
  const pg::Result r = channel_rows(1, keep);
  for (auto _ : state) {
    auto v = r[0].get<std::int32_t>("detach_on");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_row_get_by_name);

}  // namespace

BENCHMARK_MAIN();
