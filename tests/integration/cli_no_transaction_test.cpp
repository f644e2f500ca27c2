// Without a transaction nothing is rolled back: what the target keeps after a
// refused deletion from the source is counted whole, history included.
#include "soju_pair_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brindle::test {
namespace {

// Makes the source refuse to delete a user after its rows were copied with --no-transaction, and
// checks that the error counts what stays in the target. The test seeds carol, her history and a
// certificate, installs a trigger that raises on the deletion, and runs the move. The counts in
// the message are then held against the seeded rows and the target itself.
class NoTransaction : public SojuPairTest {};

TEST_F(NoTransaction, ARefusedSourceDeletionCountsTheCarriedHistoryTheTargetKeeps) {
  const Seeded s = seed(c, src, carol({{.name = "#soju"}}));
  seed_history(c, src, s.network_ids[0],
               {{.target = "#soju",
                 .messages = {{"m1", "2024-01-01 00:00:00+00", "s", "one"},
                              {"m2", "2024-01-01 00:00:01+00", "s", "two"}}},
                {.target = "bob", .messages = {{"b1", "2024-01-01 00:00:02+00", "b", "hi"}}}});
  seed_device_certificates(c, src, s.user_id, {{"phone", "fp-1", "2024-03-03 03:03:03+00", "192.0.2.1"}});
  c.exec(src, R"(CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'kept'; END $$
                 LANGUAGE plpgsql;
                 CREATE TRIGGER refuse BEFORE DELETE ON "User" FOR EACH ROW EXECUTE FUNCTION refuse())");
  const auto r = brindle({"migrate", "--no-transaction", "carol"});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("the target keeps user \"carol\" with 1 network, 1 channel, "), std::string::npos)
      << r.err;
  // Each count is searched for by itself, so their order in the message is free. The 3 messages
  // are two under "#soju" and one under "bob".
  for (const char* counted : {"1 device certificate", "2 message targets", "3 messages"})
    EXPECT_NE(r.err.find(counted), std::string::npos) << counted << "\n" << r.err;
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "Message")"), 3);
}

}  // namespace
}  // namespace brindle::test
