// The program's pipelined default against a real server: a failure deep in
// a long pipeline, reported with the statement that failed, and nothing
// changed in either database.
#include "cli_fixture.hpp"
#include "support/blocking_session.hpp"
#include "support/faults.hpp"
#include "support/pgbouncer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::test {
namespace {

TEST_F(CliTest, AFailureDeepInALongPipelineNamesItsStatementAndChangesNothing) {
  seed(c, src, standard_user("alice"));
  // 10,000 more channels on alice's first network, which is copied first.
  c.exec(src, R"(INSERT INTO "Channel" (network, name)
                 SELECT n.id, '#deep-' || g FROM generate_series(1, 10000) g,
                   (SELECT min(n.id) AS id FROM "Network" n JOIN "User" u ON n."user" = u.id
                    WHERE u.username = 'alice') n)");
  install_insert_fault(c, dst);
  // The user, alice's three networks (sent together), then the 8,996th
  // channel: in the fifth statement the target is sent, which carries the
  // first network's channels together.
  arm_insert_fault(c, dst, 9000);
  const std::string before = both_databases();

  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "brindle: \"alice\": target: server error BR001: " + insert_fault_message(9000) +
                       " (statement 5 of the pipeline, on Channel)\n"
                       "brindle: \"alice\": rolled back: neither database changed\n");
  EXPECT_EQ(both_databases(), before);

  // Disarmed, the same move goes through whole.
  arm_insert_fault(c, dst, 0);
  const auto ok = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "Channel" WHERE name LIKE '#deep-%')"), 10000);
}

// Through a pooler in transaction mode with one server connection per
// database: the default mode, a batch with more jobs than server
// connections, and --no-transaction; no prepared statement is left on the
// pooled server sessions.
TEST_F(CliTest, MovesThroughAPoolerInTransactionMode) {
  std::vector<SeedUser> users;
  for (const char* name : {"alice", "bob", "dave", "erin", "frank"}) users.push_back(standard_user(name));
  seed(c, src, users);
  const long channels = count(c, src, R"(SELECT count(*) FROM "Channel")");
  auto pooler = PgBouncer::start(c, {.default_pool_size = 1});
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> users;
  } runs[] = {
      {"default", {}, {"alice"}},
      {"more jobs than server connections", {"--jobs", "3"}, {"bob", "dave", "erin"}},
      {"--no-transaction", {"--no-transaction"}, {"frank"}},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::vector<std::string> args = {"migrate", "--source=" + pooler->conninfo(src),
                                     "--target=" + pooler->conninfo(dst)};
    args.insert(args.end(), run.options.begin(), run.options.end());
    args.insert(args.end(), run.users.begin(), run.users.end());
    const auto r = brindle(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& user : run.users) {
      EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User" WHERE username = ')" + user + "'"), 1) << user;
      EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User" WHERE username = ')" + user + "'"), 0) << user;
    }
  }
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "Channel")"), channels);
  for (const std::string& db : {src, dst}) {
    BlockingSession pooled(pooler->conninfo(db), "through the pooler");
    EXPECT_EQ(pooled.exec("SELECT count(*) FROM pg_prepared_statements"), (Rows{{"0"}})) << db;
  }
}

}  // namespace
}  // namespace brindle::test
