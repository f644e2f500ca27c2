// The progress line's text at given moments, for one user and for a batch.
#include "captured_output.hpp"
#include "report/text.hpp"
#include "tools/progress.hpp"

#include <gtest/gtest.h>

namespace brindle::cli {
namespace {

using namespace std::chrono_literals;

// The third field stays empty because the progress line is made from table names and row counts
// alone.
migrate::Digest digest(std::vector<std::pair<std::string_view, std::int32_t>> rows) {
  migrate::Digest d;
  for (const auto& [table, n] : rows) d.tables.push_back({table, n, ""});
  return d;
}

// `n` rows of `table` acknowledged, one event each.
void insert(MoveCounts& counts, std::string_view table, int n) {
  // Each event adds one row, so n events must count the same as one acknowledged call with n.
  for (int i = 0; i < n; ++i) counts.on({.kind = move::ProgressEvent::Kind::rows, .table = table, .rows = 1});
}

// The moments are passed to line(), so nothing waits. The calls have to stay in this order,
// because the first one that sees rows fixes the start from which the rate is measured.
TEST(ProgressLine, OneUserShowsItsTablesMovingFirstWithRateAndTimeLeft) {
  test::CapturedOutput captured;
  const auto t0 = Progress::Clock::now();
  Progress progress(captured.output(), 1);
  MoveCounts& alice = progress.started("alice");
  EXPECT_EQ(progress.line(t0 + 1s), "\"alice\": reading what to move");

  // The planned rows add up to 1 + 2 + 200 + 0 + 797 = 1000. ReadReceipt has none to move and is
  // left out of the line.
  alice.planned(
      digest({{"User", 1}, {"Network", 2}, {"Channel", 200}, {"ReadReceipt", 0}, {"Message", 797}}));
  EXPECT_EQ(progress.line(t0 + 1s),
            "\"alice\": 0/1000 rows (0%); User 0/1, Network 0/2, Channel 0/200, "
            "Message 0/797");
  insert(alice, "User", 1);
  insert(alice, "Network", 2);
  // This makes 1 + 2 + 97 = 100 rows. User and Network are now complete and go behind the tables
  // still to be finished.
  insert(alice, "Channel", 97);
  // The first rows seen: no rate yet, however long connecting and reading took.
  EXPECT_EQ(progress.line(t0 + 2s),
            "\"alice\": 100/1000 rows (10%); Channel 97/200, Message 0/797, User 1/1, Network 2/2");
  // The total is now 500, but half a second after the first rows were seen is still too soon for a
  // rate. At 3 s it is (500 - 100) / 1 s = 400 rows/s, and the 500 rows left need 1.25 s, shown as
  // 1 s.
  alice.acknowledged("Message", 400);
  EXPECT_EQ(progress.line(t0 + 2500ms),
            "\"alice\": 500/1000 rows (50%); Channel 97/200, Message 400/797, User 1/1, Network 2/2");
  // A second of rows: the rate from the first rows seen, and the time left.
  EXPECT_EQ(progress.line(t0 + 3s),
            "\"alice\": 500/1000 rows (50%), 400 rows/s, 1 s left; Channel 97/200, Message 400/797, "
            "User 1/1, Network 2/2");
  alice.acknowledged("Message", 397);
  // Both tables are now complete, 400 + 397 = 797 and 97 + 103 = 200, so the planned order
  // returns. The rate is (1000 - 100) / 2 s = 450.
  insert(alice, "Channel", 103);
  EXPECT_EQ(progress.line(t0 + 4s),
            "\"alice\": 1000/1000 rows (100%), 450 rows/s, 0 s left; User 1/1, "
            "Network 2/2, Channel 200/200, Message 797/797");
}

TEST(ProgressLine, ABatchCountsAllItsUsersRowsAndTellsTheShareAndTimeLeftOnceAllArePlanned) {
  test::CapturedOutput captured;
  const auto t0 = Progress::Clock::now();
  Progress progress(captured.output(), 3);
  MoveCounts& alice = progress.started("alice");
  // Alice's counts are still used after bob has started, so the references that started returns
  // must stay valid when more users are added.
  MoveCounts& bob = progress.started("bob");
  alice.planned(digest({{"User", 1}, {"Channel", 9}}));
  insert(alice, "User", 1);
  insert(alice, "Channel", 9);
  // All 10 rows known so far are moved, yet no percentage is shown: bob is not planned and the
  // third user has not started, so the total would mislead.
  EXPECT_EQ(progress.line(t0 + 1s),
            "[0/3] 0 done, 0 failed, 2 running; 10/10 rows; "
            "\"alice\" 10/10, \"bob\"");
  progress.finished(alice, true);
  bob.planned(digest({{"User", 1}, {"Channel", 4}}));
  insert(bob, "User", 1);
  MoveCounts& carol = progress.started("carol");
  // Now all three are planned: 10 + 1 + 0 = 11 rows moved of 10 + 5 + 20 = 35, which is 31%. Alice
  // has finished and is no longer listed, but her rows still count.
  carol.planned(digest({{"User", 1}, {"Channel", 19}}));
  EXPECT_EQ(progress.line(t0 + 1s),
            "[1/3] 1 done, 0 failed, 2 running; 11/35 rows (31%); "
            "\"bob\" 1/5, \"carol\" 0/20");
  // A failed user's rows are not moved: they leave the totals.
  progress.finished(carol, false);
  // Bob finishes with 1 of his 5 planned rows acknowledged, and the total then takes that 1: 10 +
  // 1 = 11 of 11. The first line saw 10 rows one second earlier, hence 1 rows/s.
  progress.finished(bob, true);
  EXPECT_EQ(progress.line(t0 + 2s),
            "[3/3] 2 done, 1 failed, 0 running; 11/11 rows (100%), 1 rows/s, 0 s left");
}

// Two units at most are shown, and the rest is cut off: 90061 s is 25 h, 1 min and 1 s, of which
// the second is dropped. Hours go on past 24 and do not turn into days.
TEST(DurationText, ReadsAsPeopleSayIt) {
  const std::pair<std::chrono::seconds, std::string_view> cases[] = {
      {0s, "0 s"},          {59s, "59 s"},          {60s, "1 min 0 s"}, {3599s, "59 min 59 s"},
      {3600s, "1 h 0 min"}, {90061s, "25 h 1 min"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text) << d.count();
}

}  // namespace
}  // namespace brindle::cli
