// The four client operations, with the row counts they promise, on top of send().
#include <brindle/pg.hpp>

namespace brindle::pg {

namespace {
Error row_count_error(Operation op, std::size_t rows) {
  return Error(ErrorKind::row_count, std::string(to_string(op)) + " expected " +
                                         (op == Operation::query_one ? "one row" : "at most one row") +
                                         ", got " + std::to_string(rows));
}
}  // namespace

asio::awaitable<std::expected<Result, Error>> Client::query(std::string_view sql, Params params) {
  co_return co_await send(Operation::query, sql, params);
}

asio::awaitable<std::expected<Result, Error>> Client::query_one(std::string_view sql,
                                                                Params params) {
  auto r = co_await send(Operation::query_one, sql, params);
  if (r && r->size() != 1) co_return std::unexpected(row_count_error(Operation::query_one, r->size()));
  co_return r;
}

asio::awaitable<std::expected<Result, Error>> Client::query_opt(std::string_view sql,
                                                                Params params) {
  auto r = co_await send(Operation::query_opt, sql, params);
  if (r && r->size() > 1) co_return std::unexpected(row_count_error(Operation::query_opt, r->size()));
  co_return r;
}

asio::awaitable<std::expected<std::uint64_t, Error>> Client::execute(std::string_view sql,
                                                                     Params params) {
  auto r = co_await send(Operation::execute, sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->affected_rows();
}

}  // namespace brindle::pg
