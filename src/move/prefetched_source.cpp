// The library's source reads for one user, planned from the catalogue in the
// order its migration sends them, read in one batch and answered from it.
#include "prefetched_source.hpp"

#include "migrate/tables.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace brindle::move {
namespace {

bool same_params(pg::Params a, pg::Params b) noexcept {
  return std::ranges::equal(a, b, [](const pg::Param& x, const pg::Param& y) {
    return x.type() == y.type() && x.is_null() == y.is_null() && x.length() == y.length() &&
           (x.length() == 0 || std::memcmp(x.data(), y.data(), static_cast<std::size_t>(x.length())) == 0);
  });
}

}  // namespace

LibraryReads library_reads(std::string_view username, const migrate::Inventory& inventory) {
  LibraryReads reads{.username = std::string(username), .network_less = !inventory.kept};
  for (std::size_t i = 0; i < inventory.networks.size(); ++i)
    if (!inventory.kept || *inventory.kept == i) reads.networks.push_back(inventory.networks[i].id);
  return reads;
}

PrefetchedSource::PrefetchedSource(pg::Client& inner, LibraryReads reads, std::size_t bound)
    : inner_(inner), reads_(std::move(reads)), bound_(bound) {
  namespace tables = migrate::tables;
  // The library's start: the user, then its networks, both by username.
  const pg::Param username = pg::param(reads_.username);
  planned_.push_back({tables::user.read_sql, {username}, {}});
  planned_.push_back({tables::network.read_sql, {username}, {}});
  for (const std::int32_t network : reads_.networks)
    for (const tables::Table* table : tables::under_network)
      planned_.push_back({table->read_sql, {pg::param(network)}, {}});
  if (reads_.network_less)
    for (const tables::Table* table : tables::under_user) planned_.push_back({table->read_sql, {username}, {}});
}

PrefetchedSource::Read* PrefetchedSource::planned(pg::Operation op, std::string_view sql,
                                                  pg::Params params) noexcept {
  if (op == pg::Operation::execute) return nullptr;
  for (Read& r : planned_)
    if (r.sql == sql && same_params(r.params, params)) return &r;
  return nullptr;
}

void PrefetchedSource::drop() noexcept {
  for (Read& r : planned_) r.answer.reset();
  started_ = true;  // nothing is read ahead after a write
}

asio::awaitable<void> PrefetchedSource::read_ahead() {
  started_ = true;
  std::vector<pg::Statement> batch;
  batch.reserve(planned_.size());
  for (const Read& r : planned_) batch.push_back({pg::Operation::query, r.sql, r.params});
  counts_.planned = batch.size();
  auto answers = co_await inner_.send_batch(batch);
  // Kept in order up to the bound. A failure is kept as its read's answer:
  // in a transaction, the server would refuse whatever came after it, so
  // nothing after it is kept, and those reads go to the server.
  for (std::size_t i = 0; i < answers.size() && i < planned_.size(); ++i) {
    if (answers[i]) {
      const std::size_t bytes = answers[i]->data_bytes();
      if (bytes > bound_ - counts_.kept_bytes) {
        counts_.bounded = true;
        break;
      }
      counts_.kept_bytes += bytes;
    }
    const bool failed = !answers[i];
    planned_[i].answer = std::move(answers[i]);
    ++counts_.kept;
    if (failed) break;
  }
}

asio::awaitable<std::expected<pg::Result, pg::Error>> PrefetchedSource::send(pg::Operation op,
                                                                             std::string_view sql,
                                                                             pg::Params params) {
  if (op == pg::Operation::execute) {
    drop();
    co_return co_await inner_.send(op, sql, params);
  }
  Read* read = planned(op, sql, params);
  if (read != nullptr && !started_ && read == &planned_.front()) co_await read_ahead();
  if (read != nullptr && read->answer) {
    auto answer = std::move(*read->answer);
    read->answer.reset();
    ++counts_.answered;
    co_return std::move(answer);
  }
  co_return co_await inner_.send(op, sql, params);
}

asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> PrefetchedSource::send_batch(
    std::span<const pg::Statement> statements) {
  if (std::ranges::any_of(statements, [](const pg::Statement& s) { return s.op == pg::Operation::execute; }))
    drop();
  co_return co_await inner_.send_batch(statements);
}

}  // namespace brindle::move
