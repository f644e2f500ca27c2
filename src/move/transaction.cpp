#include "transaction.hpp"

namespace brindle::move {
namespace {

constexpr std::string_view begin_source_sql = "BEGIN ISOLATION LEVEL REPEATABLE READ";
constexpr std::string_view begin_sql = "BEGIN";
constexpr std::string_view begin_read_only_sql = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr std::string_view commit_sql = "COMMIT";
constexpr std::string_view rollback_sql = "ROLLBACK";

}  // namespace

asio::awaitable<std::expected<void, SideError>> begin_both(pg::Client& source, pg::Client& target) {
  if (auto r = co_await source.execute(begin_source_sql); !r)
    co_return std::unexpected(SideError{"source", std::move(r.error())});
  if (auto r = co_await begin(target); !r) {
    co_await rollback(source);
    co_return std::unexpected(SideError{"target", std::move(r.error())});
  }
  co_return std::expected<void, SideError>{};
}

namespace {
asio::awaitable<std::expected<void, pg::Error>> run(pg::Client& client, std::string_view sql) {
  auto r = co_await client.execute(sql);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, pg::Error>{};
}
}  // namespace

asio::awaitable<std::expected<void, pg::Error>> begin(pg::Client& client) { return run(client, begin_sql); }

asio::awaitable<std::expected<void, pg::Error>> begin_read_only(pg::Client& client) {
  return run(client, begin_read_only_sql);
}

asio::awaitable<void> rollback(pg::Client& client) { (void)co_await client.execute(rollback_sql); }

asio::awaitable<void> rollback_both(pg::Client& source, pg::Client& target) {
  co_await rollback(target);
  co_await rollback(source);
}

asio::awaitable<std::expected<void, pg::Error>> commit(pg::Client& client) {
  auto r = co_await client.query(commit_sql);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // COMMIT of a failed transaction succeeds with the tag ROLLBACK.
  if (r->command_tag() != "COMMIT")
    co_return std::unexpected(
        pg::Error(pg::ErrorKind::server, "the transaction had failed; the server rolled it back"));
  co_return std::expected<void, pg::Error>{};
}

asio::awaitable<std::expected<void, SideError>> commit_target_then_source(pg::Client& source,
                                                                          pg::Client& target) {
  if (auto r = co_await commit(target); !r) {
    co_await rollback(source);
    co_return std::unexpected(SideError{"target", std::move(r.error())});
  }
  if (auto r = co_await commit(source); !r)
    co_return std::unexpected(SideError{"source", std::move(r.error())});
  co_return std::expected<void, SideError>{};
}

}  // namespace brindle::move
