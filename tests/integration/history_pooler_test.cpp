// A move with its history through a pooler in transaction mode: the COPY
// streams run inside the move's transactions, so they work there; the
// history is read on a second source session when the pool has one to give
// and on the first when it has not.
#include "support/cluster.hpp"
#include "support/pgbouncer.hpp"
#include "support/process.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::test {
namespace {

using ::testing::HasSubstr;

// The user's messages with what they hang on, in id order within each target.
constexpr std::string_view messages_sql = R"(
SELECT mt.target, m.raw, m.time::text, m.sender, m.text, m.text_search::text
FROM "Message" m JOIN "MessageTarget" mt ON m.target = mt.id JOIN "Network" n ON mt.network = n.id
JOIN "User" u ON n."user" = u.id WHERE u.username = 'carol' ORDER BY mt.target, m.id)";

TEST(HistoryThroughAPooler, MovesWholeWithAndWithoutASecondServerSession) {
#ifndef BRINDLE_CLI_PATH
  GTEST_SKIP() << "built without the brindle program";
#else
  Cluster& c = cluster();
  for (const int pool : {2, 1}) {
    SCOPED_TRACE("server sessions per database: " + std::to_string(pool));
    const std::string src = create_full_soju_database(c), dst = create_full_soju_database(c);
    const Seeded carol = seed(c, src, standard_user("carol"));
    seed_bulk_history(c, src, carol.network_ids[0], {"#a", "#b", "bob"}, 2'000);
    seed_device_certificates(c, src, carol.user_id,
                             {{"laptop", "\x01\x02", "2024-03-03 03:03:03.333333+00", "192.0.2.1"}});
    const Rows messages = c.rows(src, messages_sql);
    auto pooler = PgBouncer::start(c, {.default_pool_size = pool});

    const ProcessResult r =
        run_process({BRINDLE_CLI_PATH, "migrate", "--source=" + pooler->conninfo(src),
                     "--target=" + pooler->conninfo(dst), "carol"},
                    {.env = {{"BRINDLE_SOURCE", std::nullopt}, {"BRINDLE_TARGET", std::nullopt}}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("1 device certificate, 3 message targets, 6000 messages; verified"));
    EXPECT_EQ(c.rows(dst, messages_sql), messages);
    EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "Message")"), 0);
    pooler->stop();
    c.drop_database(src);
    c.drop_database(dst);
  }
#endif
}

}  // namespace
}  // namespace brindle::test
