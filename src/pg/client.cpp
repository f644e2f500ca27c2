// The four client operations, with the row counts they promise, on top of send().
#include <brindle/pg.hpp>

namespace brindle::pg {

namespace {
// The row-count error of a result that breaks `op`'s promise, if it does.
std::optional<Error> row_count_error(Operation op, const Result& r) {
  const std::size_t rows = r.size();
  // query_one is satisfied by exactly one row and query_opt by none or one; the remaining
  // operations make no promise about rows and leave by the third test.
  if (op == Operation::query_one && rows == 1) return std::nullopt;
  if (op == Operation::query_opt && rows <= 1) return std::nullopt;
  if (op != Operation::query_one && op != Operation::query_opt) return std::nullopt;
  // Reached only with a broken promise: three rows for query_opt read "expected at most one row,
  // got 3" after the operation's name.
  return Error(ErrorKind::row_count, std::string(to_string(op)) + " expected " +
                                         (op == Operation::query_one ? "one row" : "at most one row") +
                                         ", got " + std::to_string(rows));
}

std::expected<Result, Error> checked(Operation op, std::expected<Result, Error> r) {
  // A failed send has no rows to count, so its own error passes through unchanged.
  if (r) {
    if (auto e = row_count_error(op, *r)) return std::unexpected(std::move(*e));
  }
  return r;
}
}  // namespace

asio::awaitable<std::expected<Result, Error>> Client::query(std::string_view sql, Params params) {
  co_return co_await send(Operation::query, sql, params);
}

asio::awaitable<std::expected<Result, Error>> Client::query_one(std::string_view sql, Params params) {
  co_return checked(Operation::query_one, co_await send(Operation::query_one, sql, params));
}

asio::awaitable<std::expected<Result, Error>> Client::query_opt(std::string_view sql, Params params) {
  co_return checked(Operation::query_opt, co_await send(Operation::query_opt, sql, params));
}

asio::awaitable<std::expected<std::uint64_t, Error>> Client::execute(std::string_view sql, Params params) {
  auto r = co_await send(Operation::execute, sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->affected_rows();
}

asio::awaitable<std::vector<std::expected<Result, Error>>> Client::batch(
    std::span<const Statement> statements) {
  auto results = co_await send_batch(statements);
  // Results and statements pair up by position, and a broken row count replaces only its own slot.
  // The loop stops at the shorter of the two, so neither is read past its end.
  for (std::size_t i = 0; i < results.size() && i < statements.size(); ++i)
    results[i] = checked(statements[i].op, std::move(results[i]));
  co_return results;
}

asio::awaitable<std::vector<std::expected<Result, Error>>> Client::send_batch(
    std::span<const Statement> statements) {
  std::vector<std::expected<Result, Error>> results;
  results.reserve(statements.size());
  // Each statement is awaited before the next is sent, and a failure does not stop those after it:
  // the list has one result per statement, in order.
  for (const Statement& s : statements) results.push_back(co_await send(s.op, s.sql, s.params));
  co_return results;
}

}  // namespace brindle::pg
