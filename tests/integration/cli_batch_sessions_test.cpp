// A batch's sessions go on from one user to the next: at most one per job
// and side at a time, a broken one replaced, a failed user's rolled back
// before the next user gets it, and every user still in transactions of its own.
#include "cli_fixture.hpp"
#include "support/relay.hpp"

#include <algorithm>
#include <cstdio>

namespace brindle::test {
namespace {

class BatchSessionsTest : public CliTest {
 protected:
  // Relays in front of both databases, counting the sessions opened.
  Relay source_relay{Upstream::of(c)};
  Relay target_relay{Upstream::of(c)};

  std::string relayed(const Relay& relay, std::string_view db) const {
    return relay.conninfo(db) + " password=" + std::string(conninfo_password);
  }

  // Runs a batch of `batch` with `jobs` and checks every user but those
  // `failing` moved whole and those stayed where they were.
  ProcessResult run_batch(std::string_view source_db, std::string_view target_db,
                          const std::vector<SeedUser>& batch, int jobs,
                          std::vector<std::string_view> failing = {}) {
    std::vector<std::string> snapshots;
    for (const auto& u : batch) snapshots.push_back(snapshot_user(c, source_db, u.username));
    std::vector<std::string> args = {"migrate",
                                     "--source=" + relayed(source_relay, source_db),
                                     "--target=" + relayed(target_relay, target_db),
                                     "--jobs",
                                     std::to_string(jobs),
                                     "--allow-left-behind"};
    for (const auto& u : batch) args.push_back(u.username);
    ProcessResult r = brindle(args);
    EXPECT_EQ(r.exit_code, failing.empty() ? 0 : 6) << r.err;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(batch[i].username);
      const bool failed = std::find(failing.begin(), failing.end(), batch[i].username) != failing.end();
      EXPECT_EQ(snapshot_user(c, failed ? source_db : target_db, batch[i].username), snapshots[i]);
      EXPECT_EQ(snapshot_user(c, failed ? target_db : source_db, batch[i].username),
                "no user '" + batch[i].username + "'\n");
    }
    return r;
  }
};

TEST_F(BatchSessionsTest, ABatchOpensAtMostOneSessionPerJobAndSide) {
  // Without carried history (the target lacks the history tables) a move
  // has one session per side; with it, a second on the source that reads the
  // history on the first's snapshot, reused as well.
  struct Case {
    std::string_view name;
    bool history;
    int jobs;
  };
  for (const Case& k : {Case{"one job", false, 1}, Case{"four jobs", false, 4},
                        Case{"four jobs carrying history", true, 4}}) {
    SCOPED_TRACE(k.name);
    const std::string s = c.create_database_with_extras();
    const std::string d = k.history ? c.create_database_with_extras() : c.create_database();
    const auto batch = numbered_users(16);
    seed(c, s, batch);
    if (k.history)
      for (const auto& u : batch) seed_messages(c, s, u.username, 5);
    source_relay.reset_round_trips();
    target_relay.reset_round_trips();

    run_batch(s, d, batch, k.jobs);
    const auto per_move = static_cast<std::uint64_t>(k.history ? 2 : 1);
    EXPECT_GE(source_relay.connections(), 1u);
    EXPECT_LE(source_relay.connections(), per_move * static_cast<std::uint64_t>(k.jobs));
    EXPECT_GE(target_relay.connections(), 1u);
    EXPECT_LE(target_relay.connections(), static_cast<std::uint64_t>(k.jobs));
  }
}

TEST_F(BatchSessionsTest, AFailedUsersSessionsAreCleanOrReplacedForTheNext) {
  // One job, so the users go in order on the same sessions. user003's move
  // fails on the target mid-way (its user insert raises inside the move's
  // transaction): both sessions are rolled back and go on to user004, which
  // moves in transactions of its own. user005's target session breaks (the
  // connection is cut at its first statement naming the user): it is
  // dropped and the next user gets a new one.
  const auto batch = numbered_users(8);
  seed(c, src, batch);
  c.exec(dst, R"(
CREATE FUNCTION refuse_user003() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF NEW.username = 'user003' THEN RAISE EXCEPTION 'refused user003'; END IF;
  RETURN NEW;
END $$;
CREATE TRIGGER refuse_user003 BEFORE INSERT ON "User" FOR EACH ROW EXECUTE FUNCTION refuse_user003();
)");
  target_relay.cut_after(holds("user005"));
  const auto r = run_batch(src, dst, batch, 1, {"user003", "user005"});
  EXPECT_EQ(target_relay.cuts(), 1);
  EXPECT_NE(r.err.find("\"user003\""), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("refused user003"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"user005\""), std::string::npos) << r.err;
  EXPECT_TRUE(
      without_done_in(r.out).ends_with("summary: 8 users, 6 migrated, 2 failed (\"user003\", \"user005\")\n"))
      << r.out;
  EXPECT_EQ(source_relay.connections(), 1u);  // clean after each failure: reused throughout
  EXPECT_EQ(target_relay.connections(), 2u);  // the cut one replaced once
}

}  // namespace
}  // namespace brindle::test
