// Tells whether a soju database holds a user:
//   consumer CONNINFO USERNAME
// Without arguments it only shows how a migration error reads.
#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <string>

namespace {

// Takes both strings by value, so the coroutine's frame owns them across its suspensions. The
// result becomes the exit status: 0 for a user found, 1 for a failed connection or query, 3 for no
// such user.
asio::awaitable<int> has_user(std::string conninfo, std::string username) {
  using namespace brindle;
  auto conn = co_await pg::Connection::connect(std::move(conninfo));
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().describe().c_str());
    co_return 1;
  }
  const std::array<pg::Param, 1> params = {pg::param(username)};
  // The table name is quoted because user is a reserved word in PostgreSQL and an unquoted name
  // would be folded to lower case.
  auto row = co_await conn->query_opt(R"(SELECT 1 FROM "User" WHERE username = $1)", params);
  if (!row) {
    std::fprintf(stderr, "%s\n", row.error().describe().c_str());
    co_return 1;
  }
  if (row->empty()) {
    std::printf("%s\n", migrate::describe(migrate::UserNotFound{username}).c_str());
    co_return 3;
  }
  std::printf("user found\n");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("%s\n", brindle::migrate::describe(brindle::migrate::UserNotFound{"alice"}).c_str());
    return 0;
  }
  asio::io_context io;
  int rc = 1;
  // When the coroutine throws, r carries no answer, so the exit status is 1.
  asio::co_spawn(io, has_user(argv[1], argv[2]), [&](std::exception_ptr e, int r) { rc = e ? 1 : r; });
  io.run();
  return rc;
}
