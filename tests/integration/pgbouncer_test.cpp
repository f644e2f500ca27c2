// The PgBouncer launcher of tests/support: a pooler in transaction mode in
// front of the test cluster, reachable by the library's own connections.
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/pgbouncer.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace brindle::test {
namespace {

int backend_of(pg::Connection& c) {
  auto r = run(c.query_one("SELECT pg_backend_pid()"));
  if (!r) throw std::runtime_error(r.error().describe());
  auto v = (*r)[0].at<std::int32_t>(0);
  if (!v) throw std::runtime_error(v.error().describe());
  return *v;
}

// Two clients through a pool of one server connection in transaction mode
// take turns on the same backend; inside a transaction a client keeps it.
TEST(PgBouncer, PoolsTransactionsOfSeveralClientsOnOneServerSession) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "Unix socket");
    const std::string db = cluster().create_database();
    auto pooler = PgBouncer::start(cluster(), {.default_pool_size = 1, .tcp = tcp});
    const std::string dir = pooler->folder();

    auto a = run(pg::Connection::connect(pooler->conninfo(db)));
    auto b = run(pg::Connection::connect(pooler->conninfo(db)));
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).describe();
    const int first = backend_of(*a);
    EXPECT_EQ(backend_of(*b), first) << "one server session serves both clients";
    EXPECT_EQ(backend_of(*a), first);

    ASSERT_TRUE(run(a->execute("BEGIN")));
    ASSERT_TRUE(run(a->execute(R"(INSERT INTO "User" (username) VALUES ('pooled'))")));
    ASSERT_TRUE(run(a->execute("COMMIT")));
    EXPECT_EQ(cluster().rows(db, R"(SELECT username FROM "User")"), (Rows{{"pooled"}}));

    const Rows pools = pooler->admin("SHOW CONFIG");
    bool transaction_mode = false;
    for (const auto& row : pools) transaction_mode |= row.at(0) == "pool_mode" && row.at(1) == "transaction";
    EXPECT_TRUE(transaction_mode);

    pooler->stop();
    EXPECT_FALSE(std::filesystem::exists(dir)) << "its folder is removed";
    EXPECT_FALSE(run(pg::Connection::connect(pooler->conninfo(db)))) << "it is stopped";
  }
}

}  // namespace
}  // namespace brindle::test
