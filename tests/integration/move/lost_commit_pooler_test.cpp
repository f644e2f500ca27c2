// A COMMIT whose answer is lost behind a pooler in transaction mode, where
// the session's server process is not the one that ran it: the move finds
// out by the transaction's id when that COMMIT is done and what it did,
// forward and reverse, on either side.
#include "integration/cli_fixture.hpp"
#include "support/cluster.hpp"
#include "support/pgbouncer.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"

#include <brindle/move.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindle::move {
namespace {

TEST(LostCommitBehindAPooler, IsResolvedByTheTransactionsId) {
  test::Cluster& c = test::cluster();
  struct Case {
    const char* name;
    bool reverse;
    bool on_source;  // whose COMMIT's answer is lost
  };
  for (const Case k : {Case{"forward, the target's answer lost", false, false},
                       Case{"forward, the source's answer lost", false, true},
                       Case{"reverse, the target's answer lost", true, false},
                       Case{"reverse, the source's answer lost", true, true}}) {
    SCOPED_TRACE(k.name);
    const std::string src = test::create_full_soju_database(c), dst = test::create_full_soju_database(c);
    const test::Seeded s = test::seed(c, src, test::standard_user("alice"));
    test::seed_bulk_history(c, src, s.network_ids[0], {"#alice"}, 50);
    // The COMMIT runs on for a while after its answer is lost, as behind a
    // synchronous standby: what it did shows only once it is done.
    c.exec(k.on_source ? src : dst, test::slow_commit("2", k.on_source ? "DELETE" : "INSERT"));

    auto pooler = test::PgBouncer::start(c, {.default_pool_size = 4, .tcp = true});
    test::Relay relay(test::Upstream::tcp(static_cast<std::uint16_t>(pooler->port())));
    relay.cut_after(test::holds("COMMIT"));
    const Database source{k.on_source ? relay.conninfo(src) : c.conninfo(src)};
    const Database target{k.on_source ? c.conninfo(dst) : relay.conninfo(dst)};
    MoveOptions options;
    if (k.reverse) options.keep_network = "libera";
    const std::string user = "alice";

    const MoveOutcome r = test::run(move_user(source, target, user, options));
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_TRUE(r.ok()) << (r.failure && r.failure->error ? r.failure->error->describe() : "");
    EXPECT_EQ(r.state, MoveState::moved);
    EXPECT_TRUE(r.verified);
    EXPECT_TRUE(c.rows(src, R"(SELECT 1 FROM "User" WHERE username = 'alice')").empty());
    EXPECT_FALSE(c.rows(dst, R"(SELECT 1 FROM "User" WHERE username = 'alice')").empty());
    pooler->stop();
  }
}

}  // namespace
}  // namespace brindle::move
