// The program's pipelined default against a real server: a failure deep in
// a long pipeline, reported with the statement that failed, and nothing
// changed in either database.
#include "cli_fixture.hpp"
#include "support/faults.hpp"

#include <gtest/gtest.h>

#include <string>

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
  arm_insert_fault(c, dst, 9000);  // the user, the network, then the 8,998th channel
  const std::string before = both_databases();

  const auto r = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "brindle: \"alice\": target: server error BR001: " + insert_fault_message(9000) +
                       " (statement 9000 of the pipeline, on Channel)\n"
                       "brindle: \"alice\": rolled back: neither database changed\n");
  EXPECT_EQ(both_databases(), before);

  // Disarmed, the same move goes through whole.
  arm_insert_fault(c, dst, 0);
  const auto ok = brindle({"migrate", source(), target(), "alice"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "Channel" WHERE name LIKE '#deep-%')"), 10000);
}

}  // namespace
}  // namespace brindle::test
