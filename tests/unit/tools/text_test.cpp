// The lines the commands print for people.
#include "captured_output.hpp"
#include "report_fixtures.hpp"
#include "report/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brindle::cli {
namespace {

using test::digest;

// A digest, with its tables in whatever order the case wants, and the sentence part expected from
// it.
struct CountsCase {
  const char* name;
  Digest digest;
  std::string text;
};

// Tables with 0 rows are left out except Network, whose zero is worded so that the text says a
// user has none. That holds when the digest has a Network entry: with Channel alone the text is
// just "4 channels". The user row is skipped, so a digest of nothing else gives an empty text.
TEST(CountsText, NamesTheTablesWithRowsAndAlwaysTheNetworks) {
  const CountsCase cases[] = {
      {"everything", test::everything(),
       "2 networks, 3 channels, 1 read receipt, 2 web push subscriptions, "
       "1 web push subscription without a network"},
      {"no networks still says so",
       digest({{migrate::tables::user.label, 1},
               {migrate::tables::network.label, 0},
               {migrate::tables::channel.label, 0}}),
       "0 networks"},
      {"singular",
       digest({{migrate::tables::network.label, 1}, {migrate::tables::delivery_receipt.label, 1}}),
       "1 network, 1 delivery receipt"},
      {"the user row is never counted", digest({{migrate::tables::user.label, 1}}), ""},
      {"tables absent from the digest are not shown", digest({{migrate::tables::channel.label, 4}}),
       "4 channels"},
      {"listed in the tables' order, not the digest's",
       digest({{migrate::tables::channel.label, 2}, {migrate::tables::network.label, 1}}),
       "1 network, 2 channels"},
  };
  for (const auto& c : cases) EXPECT_EQ(counts_text(c.digest), c.text) << c.name;
}

TEST(NamesForPeople, TablesNetworksAndLeftBehindRows) {
  EXPECT_EQ(table_text(migrate::tables::channel.label), "\"Channel\"");
  // The label is the table's name with a remark behind it; the quotes go around the name alone, so
  // the remark cannot be taken for part of it.
  EXPECT_EQ(table_text(migrate::tables::user_subscription.label), "\"WebPushSubscription\" (no network)");
  const Inventory inv = test::forward_inventory();
  EXPECT_EQ(network_text(inv.networks[0]), "\"libera\"");
  // A network without a name is shown by its address, marked as unnamed so that the address is not
  // mistaken for a name.
  EXPECT_EQ(network_text(inv.networks[1]), "(unnamed) \"irc.oftc.net\"");
  // These names already carry their quotes and schema and are shown as they are. A table with 0
  // rows is dropped, and if no table has rows the text is empty.
  EXPECT_EQ(left_behind_text(inv.left_behind), "\"Message\" 200, public.\"Extra\" 3");
  EXPECT_EQ(left_behind_text({{"\"Message\"", 0}}), "");
}

// The text is the difference between everything the user has and what moves: networks 2 - 1,
// channels 3 - 1, read receipts 1 - 0, subscriptions 2 - 1, and the one without a network, which
// does not move at all. The networks that are not kept are then named. A forward move has no such
// part, so its text is empty.
TEST(ByDesignText, IsWhatAReverseMigrationLeavesOnPurpose) {
  EXPECT_EQ(by_design_text(test::forward_inventory()), "");
  EXPECT_EQ(by_design_text(test::reverse_inventory()),
            "1 network, 2 channels, 1 read receipt, 1 web push subscription, "
            "1 web push subscription without a network (other networks: \"libera\")");
}

// Both streams are compared whole, so an empty out or err means that nothing may be written there.
struct MoveCase {
  const char* name;
  MoveResult result;
  std::string out;
  std::string err;
  bool with_version = true;  // false: a user's line in a batch, whose summary says the version
};

// Takes the result by value and returns the changed copy, which lets a case in the table be
// written as one expression from a fixture and its differences.
MoveResult with(MoveResult r, auto change) {
  change(r);
  return r;
}

// A success is one line on stdout, its parts joined by semicolons; a failure leaves stdout empty
// and writes two lines to stderr, first the error and then what the databases now hold. Scripts
// reading stdout thus see finished moves alone.
TEST(PrintMove, OneLineOnSuccessTwoErrorLinesOnFailure) {
  const MoveCase cases[] = {
      {"forward, with rows left behind",
       with(test::moved(test::forward_inventory()),
            [](MoveResult& r) { r.elapsed = std::chrono::milliseconds(1240); }),
       "migrated \"alice\": 2 networks, 3 channels, 1 read receipt, 2 web push subscriptions, 1 web push "
       "subscription without a network; verified; left behind: \"Message\" 200, public.\"Extra\" 3; done "
       "in 1.24 s (brindle 0.1.0)\n",
       ""},
      {"reverse, in a batch",
       with(test::moved(test::reverse_inventory()),
            [](MoveResult& r) { r.elapsed = std::chrono::milliseconds(125400); }),
       "reverse-migrated \"alice\" keeping network (unnamed) \"irc.oftc.net\": 1 network, 1 channel, 1 web "
       "push "
       "subscription; verified; deleted from the source with the user: 1 network, 2 channels, 1 read "
       "receipt, 1 web push "
       "subscription, 1 web push subscription without a network (other networks: \"libera\"); done in 2 "
       "min 5 s\n",
       "", false},
      {"unverified, without a transaction",
       with(test::moved(test::reverse_inventory()),
            [](MoveResult& r) {
              // Both are said in the line when false; when true, the first reads "verified" and
              // the transaction is not mentioned.
              r.verified = false;
              r.transaction = false;
              // The list is cut down to the kept network, so the index below has to change from 1
              // to 0 with it; the old index would point past the end.
              r.inventory->networks = {r.inventory->networks[1]};
              r.inventory->kept = 0;
              // With everything equal to what moves, nothing is deleted beyond the move. The text
              // then says "0 networks" instead of dropping the part, and names no other networks.
              r.inventory->everything = r.inventory->moves;
            }),
       "reverse-migrated \"alice\" keeping network (unnamed) \"irc.oftc.net\": 1 network, 1 channel, 1 web "
       "push "
       "subscription; not verified; without a transaction; deleted from the source with the user: 0 "
       "networks; done in 0.00 s (brindle 0.1.0)\n",
       ""},
      {"verification failed",
       with(test::moved(test::forward_inventory()),
            [](MoveResult& r) {
              r.code = ExitCode::refused;
              r.state = MoveState::rolled_back;
              r.verified = false;
              r.error = "verification failed: the target's copy differs from the source's";
              // The mismatches are joined to the error text after "in", each with the source's
              // rows and then the target's, so the error itself need not name the tables.
              r.mismatches = {{migrate::tables::channel.label, 3, 2},
                              {migrate::tables::user_subscription.label, 1, 0}};
            }),
       "",
       "brindle: \"alice\": verification failed: the target's copy differs from the source's in \"Channel\" "
       "(3 "
       "rows in the source, 2 in the target), \"WebPushSubscription\" (no network) (1 rows in the source, 0 "
       "in "
       "the target)\n"
       "brindle: \"alice\": rolled back: neither database changed\n"},
      {"a name with a newline, an error before anything was read",
       with(MoveResult{},
            [](MoveResult& r) {
              // The raw newline would split the line in two; the name is quoted with \x0a in both
              // lines. The state is left at its default, which gives "nothing was changed".
              r.username = "a\nb";
              r.code = ExitCode::user_not_found;
              r.error = "source: user \"a\\x0ab\" not found";
            }),
       "",
       "brindle: \"a\\x0ab\": source: user \"a\\x0ab\" not found\n"
       "brindle: \"a\\x0ab\": nothing was changed\n"},
  };
  for (const auto& c : cases) {
    test::CapturedOutput captured;
    // The batch case passes false here, and its line ends after the duration, without the
    // program's version.
    print_move(captured.output(), c.result, c.with_version);
    EXPECT_EQ(captured.out(), c.out) << c.name;
    EXPECT_EQ(captured.err(), c.err) << c.name;
  }
}

// The digest is optional because "not known what the target holds" has a wording of its own,
// different from "the target holds nothing".
struct StateCase {
  MoveState state;
  std::optional<Digest> left_in_target;
  std::string text;
};

TEST(ElapsedText, HundredthsBelowAMinuteThenMinutesAndHours) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00 s"},          {7, "0.01 s"},         {410, "0.41 s"},          {59994, "59.99 s"},
      {59995, "1 min 0 s"},   {125400, "2 min 5 s"}, {3599499, "59 min 59 s"}, {3599500, "1 h 0 min"},
      {3723000, "1 h 2 min"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(elapsed_text(std::chrono::milliseconds(ms)), text) << ms;
}

// The texts tell the user what to do next, so states that look alike must stay apart: with in_both
// the same command finishes the move, while with in_both_differing the copies have to be compared
// first. left_in_target has three wordings: without a digest, with a user row of 0, and with a
// user row of 1 followed by the counts.
TEST(StateText, SaysWhatEachDatabaseNowHolds) {
  const StateCase cases[] = {
      {MoveState::unchanged, std::nullopt, "nothing was changed"},
      {MoveState::rolled_back, std::nullopt, "rolled back: neither database changed"},
      {MoveState::in_both, std::nullopt,
       "user \"bob\" now exists in both databases: the target holds a complete copy (verified before it "
       "committed) and the source still holds the user; run the same command again to finish the move"},
      {MoveState::in_both_differing, std::nullopt,
       "user \"bob\" exists in both databases and the copies differ: nothing was changed; compare them "
       "before "
       "removing either"},
      {MoveState::target_unknown, std::nullopt,
       "the target could not be reached to find out whether its commit took effect; the source was rolled "
       "back and still holds the user; run the same command again: it finds out and finishes the move"},
      {MoveState::source_unknown, std::nullopt,
       "the target holds a complete copy (committed); the source could not be reached to find out whether "
       "the user was deleted from it; run the same command again: it finds out and finishes the move"},
      {MoveState::interrupted, std::nullopt, "interrupted: nothing was changed"},
      {MoveState::left_in_target, std::nullopt,
       "nothing was rolled back (--no-transaction): the target keeps the user row and whatever was copied "
       "before the failure; the source is unchanged and still holds the user"},
      {MoveState::left_in_target,
       digest({{migrate::tables::user.label, 0}, {migrate::tables::network.label, 0}}),
       "nothing was rolled back (--no-transaction): the target holds nothing of this user; the source is "
       "unchanged"},
      {MoveState::left_in_target,
       digest({{migrate::tables::user.label, 1},
               {migrate::tables::network.label, 1},
               {migrate::tables::channel.label, 2}}),
       "nothing was rolled back (--no-transaction): the target keeps user \"bob\" with 1 network, 2 "
       "channels; "
       "the source is unchanged and still holds the user"},
      {MoveState::moved_differing, std::nullopt,
       "nothing could be rolled back (--no-transaction): the user was deleted from the source, and the "
       "target "
       "keeps the differing copy"},
      {MoveState::moved, std::nullopt, "the user was moved (--no-transaction) but not verified"},
  };
  for (const auto& c : cases) {
    MoveResult r;
    r.username = "bob";
    r.state = c.state;
    // Set for all cases, as nullopt where the state has no digest to show.
    r.left_in_target = c.left_in_target;
    EXPECT_EQ(state_text(r), c.text);
  }
}

// What would move is listed with its zeros, such as DeliveryReceipt 0, so the whole extent is
// visible; what would be left behind is listed without them, so MessageTarget is missing from the
// first plan.
TEST(PrintPlan, ListsNetworksWhatMovesAndWhatStays) {
  {
    test::CapturedOutput captured;
    const Inventory inv = test::forward_inventory();
    // The report gets the inventory's address, so the inventory must live until the call returns.
    // Without a target the plan ends after the rows left behind.
    print_plan(captured.output(), {"alice", "dbname=src", &inv});
    EXPECT_EQ(captured.out(),
              "plan: migrate \"alice\", reading dbname=src\n"
              "user \"alice\": enabled, admin\n"
              "networks (2, in ascending id):\n"
              "    1. \"libera\"                 \"irc.libera.chat\" enabled\n"
              "    2. (unnamed)                \"irc.oftc.net\" disabled\n"
              "would move:\n"
              "  \"User\"                                         1\n"
              "  \"Network\"                                      2\n"
              "  \"Channel\"                                      3\n"
              "  \"ReadReceipt\"                                  1\n"
              "  \"DeliveryReceipt\"                              0\n"
              "  \"WebPushSubscription\"                          2\n"
              "  \"WebPushSubscription\" (no network)             1\n"
              "left behind (deleted with the user from the source):\n"
              "  \"Message\"                                    200\n"
              "  public.\"Extra\"                                 3\n"
              "migrate refuses while rows would be left behind, unless given --allow-left-behind\n");
  }
  {
    test::CapturedOutput captured;
    // The fixture starts from the forward inventory with its left-behind rows cleared, which is
    // why this plan ends with "left behind: nothing" and has no sentence about a refusal.
    Inventory inv = test::reverse_inventory();
    // A disabled user is said to be so, while one who is no admin gets no word for it.
    inv.enabled = false;
    inv.admin = false;
    print_plan(captured.output(), {"alice", "dbname=src", &inv});
    // The star and "(kept)" mark the network at index 1, shown as number 2. The list of deleted
    // rows is again everything less what moves, this time with its zero rows but without the User
    // table, which moves whole.
    EXPECT_EQ(
        captured.out(),
        "plan: reverse-migrate \"alice\" keeping network (unnamed) \"irc.oftc.net\", reading dbname=src\n"
        "user \"alice\": disabled\n"
        "networks (2, in ascending id):\n"
        "    1. \"libera\"                 \"irc.libera.chat\" enabled\n"
        "  * 2. (unnamed)                \"irc.oftc.net\" disabled (kept)\n"
        "would move (the kept network only):\n"
        "  \"User\"                                         1\n"
        "  \"Network\"                                      1\n"
        "  \"Channel\"                                      1\n"
        "  \"ReadReceipt\"                                  0\n"
        "  \"DeliveryReceipt\"                              0\n"
        "  \"WebPushSubscription\"                          1\n"
        "deleted from the source with the user (a reverse migration keeps one network):\n"
        "  \"Network\"                                      1\n"
        "  \"Channel\"                                      2\n"
        "  \"ReadReceipt\"                                  1\n"
        "  \"DeliveryReceipt\"                              0\n"
        "  \"WebPushSubscription\"                          1\n"
        "  \"WebPushSubscription\" (no network)             1\n"
        "left behind: nothing\n");
  }
}

// The blocks each use a new capture, so the comparison covers all that one call wrote and nothing
// from the block before.
TEST(PrintRemovalAndSummary, OneLineEach) {
  const Inventory inv = test::forward_inventory();
  {
    test::CapturedOutput captured;
    // The rows of tables outside the digest follow "with it", because here they are deleted along
    // with the user; tables with 0 rows are left out as in the other texts.
    print_removal(captured.output(), {"alice", "dbname=soju", inv.everything, inv.left_behind});
    EXPECT_EQ(captured.out(),
              "removed user \"alice\" from dbname=soju: 2 networks, 3 channels, 1 read receipt, 2 web push "
              "subscriptions, 1 web push subscription without a network; with it: \"Message\" 200, "
              "public.\"Extra\" 3; done in 0.00 s (brindle 0.1.0)\n");
  }
  {
    test::CapturedOutput captured;
    const std::vector<LeftBehind> none;
    // The last value marks a dry run and turns "removed" into "would remove". With no other rows
    // the "with it" part is left out.
    RemoveReport report{"bob", "dbname=soju",
                        digest({{migrate::tables::user.label, 1}, {migrate::tables::network.label, 0}}), none,
                        true};
    // 38 ms is rounded to hundredths, 0.04 s, not cut off to 0.03.
    report.elapsed = std::chrono::milliseconds(38);
    print_removal(captured.output(), report);
    EXPECT_EQ(captured.out(),
              "would remove user \"bob\" from dbname=soju: 0 networks; done in 0.04 s (brindle 0.1.0)\n");
  }
  const Database source = make_database("source", "dbname=a");
  const Database target = make_database("target", "dbname=b");
  MoveResult failed;
  // The quote inside the name must appear escaped in the list of failed users, or the name would
  // seem to end there.
  failed.username = "b\"ob";
  failed.code = ExitCode::user_not_found;
  // The same failure stands twice to show that the summary lists one name per failed result and
  // does not merge equal ones.
  const std::vector<std::optional<MoveResult>> results = {test::moved(inv), failed, failed};
  {
    test::CapturedOutput captured;
    // Of 3 results 2 failed, so 1 is reported as migrated; the duration is worded by the same
    // rules as for a single move, 3723 s being 1 h 2 min.
    print_summary(captured.output(), {"migrate", source, target, results, 2, ExitCode::batch_failed,
                                      std::chrono::milliseconds(3723000)});
    EXPECT_EQ(captured.out(),
              "summary: 3 users, 1 migrated, 2 failed (\"b\\\"ob\", \"b\\\"ob\"); done in 1 h 2 min (brindle "
              "0.1.0)\n");
  }
  {
    test::CapturedOutput captured;
    const std::vector<std::optional<MoveResult>> ok = {test::moved(inv), test::moved(inv)};
    // With no failure the list of names is left out together with its parentheses, and a report
    // given no duration shows 0.00 s.
    print_summary(captured.output(), {"migrate", source, target, ok, 0, ExitCode::ok});
    EXPECT_EQ(captured.out(), "summary: 2 users, 2 migrated, 0 failed; done in 0.00 s (brindle 0.1.0)\n");
  }
}

}  // namespace
}  // namespace brindle::cli
