// The source decorator that reads the library's source reads ahead, on a
// real server: the library gets every answer byte for byte as the server
// gives it, all of them from one batch; past its bound the reads go to the
// server one by one; a read that fails is answered with its failure; a write
// drops what was read ahead. And a whole move through a delaying relay:
// each network costs one round trip in a row.
#include "support/batch_recorder.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/hooked_client.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"
#include "migrate/operations.hpp"
#include "move/prefetched_source.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

using test::cluster;
using test::run;

using Counter = test::BatchRecorder;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

template <class T>
std::string value_of(const pg::Row& row, int c, auto show) {
  auto v = row.at<std::optional<T>>(c);
  if (!v) return "<" + v.error().describe() + ">";
  return *v ? show(**v) : "NULL";
}

// A result as text: its tag, its columns (name and type) and each value's
// bytes, so that two results compare byte for byte.
std::string dump(const std::expected<pg::Result, pg::Error>& r) {
  if (!r) return "error: " + r.error().describe();
  std::string out(r->command_tag());
  for (int c = 0; c < r->columns(); ++c)
    out += " " + std::string(r->column_name(c)) + ":" + std::to_string(r->column_type(c));
  for (const pg::Row row : *r) {
    out += "\n ";
    for (int c = 0; c < r->columns(); ++c) {
      switch (r->column_type(c)) {
        case pg::oid::text: out += value_of<std::string_view>(row, c, hex); break;
        case pg::oid::int4:
          out += value_of<std::int32_t>(row, c, [](std::int32_t v) { return std::to_string(v); });
          break;
        case pg::oid::boolean:
          out += value_of<bool>(row, c, [](bool v) { return std::string(v ? "t" : "f"); });
          break;
        case pg::oid::bytea:
          out += value_of<pg::BytesView>(row, c, [](pg::BytesView v) {
            return hex({reinterpret_cast<const char*>(v.data()), v.size()});
          });
          break;
        case pg::oid::timestamptz:
          out += value_of<pg::TimestampBytes>(row, c, [](pg::TimestampBytes v) { return hex(v.bytes); });
          break;
        default: out += "<a type the dump does not know>";
      }
      out += " ";
    }
  }
  return out;
}

// A statement as a line: side, operation, text and parameters' bytes.
std::string line(const test::Sent& s) {
  std::string out = s.side + " " + std::string(pg::to_string(s.op)) + " " + s.sql;
  for (std::size_t i = 0; i < s.params.size(); ++i)
    out += " $" + std::to_string(s.types[i]) + "=" + (s.params[i] ? hex(*s.params[i]) : "NULL");
  return out;
}

// One copy of alice by the library, and what it saw.
struct Copy {
  std::string error;              // the library's error, described; empty when it copied
  std::vector<std::string> seen;  // every statement the library sent, with the answer it got
  std::optional<PrefetchedSource::Counts> counts;
  std::size_t alone = 0;             // source statements that reached the server alone
  std::vector<std::size_t> batches;  // and in batches
  std::string target;                // alice in the target afterwards (the one network kept)
};

class PrefetchedSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { networks = test::seed(cluster(), src, test::standard_user("alice")).network_ids; }

  // Copies alice from the source into a new target with the library (the
  // reverse migration when `keep` names a network), through the decorator
  // when `bound` is given; the source's `fail_at`th statement fails.
  Copy copy(std::optional<std::string> keep, std::optional<std::size_t> bound, int fail_at = 0) {
    const std::string dst = cluster().create_database();
    pg::Connection s = test::connect(src), t = test::connect(dst);
    test::Hooks server_side;
    server_side.fail_at = fail_at;
    test::HookedClient server(std::string("source"), server_side, s);
    Counter counter(server);
    auto inventory = run(migrate::read_inventory(s, "alice", keep));
    EXPECT_TRUE(inventory);
    std::optional<PrefetchedSource> prefetched;
    if (bound) prefetched.emplace(counter, library_reads("alice", *inventory), *bound);
    pg::Client& source = prefetched ? static_cast<pg::Client&>(*prefetched) : counter;

    Copy out;
    test::Hooks library_side;
    library_side.after = [&](const test::Sent& sent, int, const std::expected<pg::Result, pg::Error>& r) {
      out.seen.push_back(line(sent) + "\n-> " + dump(r));
    };
    test::HookedClient from(std::string("source"), library_side, source);
    test::HookedClient to(std::string("target"), library_side, t);
    auto copied = keep ? run(migrate::copy_user_keeping(from, to, "alice", *keep))
                       : run(migrate::copy_user(from, to, "alice"));
    if (!copied) out.error = migrate::describe(copied.error());
    if (prefetched) out.counts = prefetched->counts();
    out.alone = counter.alone;
    out.batches = counter.batches;
    out.target = keep ? test::snapshot_user_network(cluster(), dst, "alice", 1)
                      : test::snapshot_user(cluster(), dst, "alice");
    return out;
  }

  std::string src = cluster().create_database();
  std::vector<int> networks;
};

TEST_F(PrefetchedSourceTest, TheLibraryGetsWhatTheServerGivesFromOneBatchOrPastTheBoundFromTheServer) {
  const std::string second = "libera";  // standard_user's second network by id
  // The bound as a share of all the answers' row data.
  enum class Bound { everything, half, none };
  struct Case {
    const char* what;
    std::optional<std::string> keep;
    Bound bound;
  };
  const std::array cases{
      Case{"forward", std::nullopt, Bound::everything},
      Case{"reverse", second, Bound::everything},
      Case{"forward, a bound that keeps the first answers", std::nullopt, Bound::half},
      Case{"reverse, a bound that keeps the first answers", second, Bound::half},
      Case{"forward, a bound below the user's row", std::nullopt, Bound::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Copy plain = copy(c.keep, std::nullopt);
    ASSERT_EQ(plain.error, "");
    const Copy whole = copy(c.keep, PrefetchedSource::default_bound);
    ASSERT_TRUE(whole.counts);
    const std::size_t all_bytes = whole.counts->kept_bytes;
    ASSERT_GT(all_bytes, 0u);
    const std::size_t bound = c.bound == Bound::everything ? PrefetchedSource::default_bound
                              : c.bound == Bound::half     ? all_bytes / 2
                                                           : 0;
    const Copy ahead = copy(c.keep, bound);
    ASSERT_EQ(ahead.error, "");
    EXPECT_EQ(ahead.seen, plain.seen);  // the same statements, the same answers, byte for byte
    EXPECT_EQ(ahead.target, plain.target);
    EXPECT_EQ(ahead.target, c.keep ? test::snapshot_user_network(cluster(), src, "alice", 2)
                                   : test::snapshot_user(cluster(), src, "alice"));

    // Read ahead: the user, the networks, four tables per network copied,
    // and the network-less subscriptions of a forward migration.
    const std::size_t planned = 2 + 4 * (c.keep ? 1 : networks.size()) + (c.keep ? 0 : 1);
    ASSERT_TRUE(ahead.counts);
    const PrefetchedSource::Counts& n = *ahead.counts;
    EXPECT_EQ(n.planned, planned);
    EXPECT_EQ(ahead.batches, std::vector<std::size_t>{planned});
    EXPECT_EQ(n.answered, n.kept);
    // Every read not answered from the batch reached the server once, alone.
    EXPECT_EQ(ahead.alone, planned - n.kept);
    EXPECT_LE(n.kept_bytes, bound);
    switch (c.bound) {
      case Bound::everything:
        EXPECT_EQ(n.kept, planned);
        EXPECT_FALSE(n.bounded);
        break;
      case Bound::half:
        EXPECT_GT(n.kept, 0u);
        EXPECT_LT(n.kept, planned);
        EXPECT_TRUE(n.bounded);
        break;
      case Bound::none:
        EXPECT_EQ(n.kept, 0u);
        EXPECT_TRUE(n.bounded);
        break;
    }
  }
}

TEST_F(PrefetchedSourceTest, AReadThatFailsIsAnsweredWithItsFailureAndNothingAfterItIsKept) {
  // The source's seventh read: the channels of the second network.
  const Copy plain = copy(std::nullopt, std::nullopt, 7);
  const Copy ahead = copy(std::nullopt, PrefetchedSource::default_bound, 7);
  EXPECT_NE(plain.error.find("injected failure"), std::string::npos) << plain.error;
  EXPECT_EQ(ahead.error, plain.error);
  EXPECT_EQ(ahead.seen, plain.seen);
  EXPECT_EQ(ahead.target, plain.target);
  ASSERT_TRUE(ahead.counts);
  EXPECT_EQ(ahead.counts->kept, 7u);
  EXPECT_EQ(ahead.counts->answered, 7u);
  EXPECT_EQ(ahead.alone, 0u);
}

TEST_F(PrefetchedSourceTest, AWriteDropsWhatWasReadAhead) {
  pg::Connection s = test::connect(src);
  Counter counter(s);
  auto inventory = run(migrate::read_inventory(s, "alice"));
  ASSERT_TRUE(inventory);
  PrefetchedSource source(counter, library_reads("alice", *inventory));
  auto user = run(migrate::fetch_user(source, "alice"));
  ASSERT_TRUE(user);
  EXPECT_EQ(counter.batches.size(), 1u);
  EXPECT_EQ(counter.alone, 0u);
  ASSERT_TRUE(run(source.execute(R"(UPDATE "User" SET nick = 'changed' WHERE username = $1)",
                                 std::array{pg::param("alice")})));
  auto networks = run(migrate::fetch_networks(source, "alice"));
  ASSERT_TRUE(networks);
  EXPECT_EQ(networks->size(), 3u);
  EXPECT_EQ(counter.alone, 2u);  // the write, then the networks' read
  auto again = run(migrate::fetch_user(source, "alice"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->nick, "changed");  // read anew, not the answer read ahead
  EXPECT_EQ(counter.batches.size(), 1u);
  EXPECT_EQ(source.counts().answered, 1u);
}

// Started with whatever read comes through first, the plan goes in that
// read's round trip after its own statements; the read gets its own answers;
// when one of them failed nothing of the plan is kept.
TEST_F(PrefetchedSourceTest, ThePlanCanGoInTheRoundTripOfTheFirstRead) {
  pg::Connection s = test::connect(src);
  auto inventory = run(migrate::read_inventory(s, "alice"));
  ASSERT_TRUE(inventory);
  const migrate::DigestScope scope{"alice", std::nullopt, true};
  auto plain = run(migrate::read_digest(s, scope));
  ASSERT_TRUE(plain);
  const std::size_t planned = 2 + 4 * networks.size() + 1;
  {
    Counter counter(s);
    PrefetchedSource source(counter, library_reads("alice", *inventory), PrefetchedSource::default_bound,
                            PrefetchedSource::Start::with_first_read);
    auto digest = run(migrate::read_digest(source, scope));
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->tables, plain->tables);
    ASSERT_EQ(counter.batches.size(), 1u);
    EXPECT_EQ(counter.batches[0], plain->tables.size() + planned);
    auto user = run(migrate::fetch_user(source, "alice"));
    ASSERT_TRUE(user);
    EXPECT_EQ(counter.alone, 0u);  // answered from the first round trip
    EXPECT_EQ(source.counts().kept, planned);
    EXPECT_EQ(source.counts().answered, 1u);
  }
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "a batch that fails" : "a read that fails");
    Counter counter(s);
    PrefetchedSource source(counter, library_reads("alice", *inventory), PrefetchedSource::default_bound,
                            PrefetchedSource::Start::with_first_read);
    constexpr std::string_view failing = "SELECT 1 / 0 AS never";
    if (batch) {
      const std::array<pg::Statement, 2> own = {pg::Statement{pg::Operation::query, "SELECT 1 AS one", {}},
                                                pg::Statement{pg::Operation::query, failing, {}}};
      auto answers = run(source.send_batch(own));
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_TRUE(answers[0]);
      EXPECT_FALSE(answers[1]);
    } else {
      EXPECT_FALSE(run(source.query(failing)));
    }
    EXPECT_EQ(source.counts().kept, 0u);
    auto user = run(migrate::fetch_user(source, "alice"));
    ASSERT_TRUE(user);
    EXPECT_EQ(counter.alone, 1u);  // the user read from the server
  }
}

// Read beside the calls, on the session the caller holds for it: a read
// answered before is answered at once, while the plan is still being read;
// any other waits for the plan and gets its answer from it; nothing goes
// through the client the other reads would reach.
TEST_F(PrefetchedSourceTest, ThePlanReadBesideTheCallsLetsTheGivenReadsGoFirst) {
  pg::Connection s = test::connect(src);
  auto inventory = run(migrate::read_inventory(s, "alice"));
  ASSERT_TRUE(inventory);
  const std::vector<PlannedRead> plan = library_reads("alice", *inventory);
  const std::vector<PlannedRead> start = library_start_reads("alice");
  ASSERT_EQ(start.size(), 2u);
  Counter inner(s), via(s);
  PrefetchedSource source(inner, plan);
  std::vector<std::string> direct;  // the start reads and a network's first read, from the server
  for (const PlannedRead* r : {&start[0], &start[1], &plan[2]}) {
    auto answer = run(s.query(r->sql, r->params()));
    direct.push_back(dump(answer));
    if (r != &plan[2]) source.answered({*r, std::move(answer)});
  }

  std::vector<std::string> events, answers;
  auto reading = [&]() -> asio::awaitable<void> {
    const bool read = co_await source.read_ahead_now();
    events.push_back(read ? "plan read" : "plan failed");
  };
  auto calls = [&]() -> asio::awaitable<void> {
    for (const PlannedRead* r : {&start[0], &start[1], &plan[2]}) {
      answers.push_back(dump(co_await source.query(r->sql, r->params())));
      events.push_back(r == &plan[2] ? "network's read" : "given read");
    }
  };
  run([&]() -> asio::awaitable<void> {
    source.read_beside(via, co_await asio::this_coro::executor);
    using namespace asio::experimental::awaitable_operators;
    co_await (reading() && calls());
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"given read", "given read", "plan read", "network's read"}));
  EXPECT_EQ(answers, direct);
  EXPECT_EQ(via.batches, std::vector<std::size_t>{plan.size() - start.size()});
  EXPECT_EQ(via.alone, 0u);
  EXPECT_EQ(inner.alone + inner.batches.size(), 0u);
  EXPECT_EQ(source.counts().answered, 3u);
}

// An inventory as text, every field of it.
std::string text(const migrate::Inventory& inv) {
  std::string out = inv.username + (inv.admin ? " admin" : "") + (inv.enabled ? " enabled" : "") + "\n";
  for (const migrate::NetworkInfo& n : inv.networks)
    out += "network " + std::to_string(n.id) + " " + n.name.value_or("NULL") + " " + n.addr +
           (n.enabled ? " enabled" : "") + "\n";
  out += "kept " + (inv.kept ? std::to_string(*inv.kept) : "none") + "\n";
  for (const auto* digest : {&inv.moves, &inv.everything})
    for (const migrate::TableDigest& t : digest->tables)
      out += std::string(t.table) + " " + std::to_string(t.rows) + " " + t.sum + "\n";
  for (const migrate::LeftBehind& l : inv.left_behind) out += l.table + " " + std::to_string(l.rows) + "\n";
  return out;
}

TEST_F(PrefetchedSourceTest, TheInventorysFirstReadsGoTogether) {
  // Statements sent alone, and batches of any (an empty one sends nothing).
  auto round_trips = [](const Counter& c) {
    return c.alone +
           static_cast<std::size_t>(std::ranges::count_if(c.batches, [](std::size_t n) { return n > 0; }));
  };
  struct Case {
    const char* what;
    std::optional<std::string_view> keep;
    std::size_t
        round_trips;  // plain: the user and networks, the digests, the foreign keys, the counts if any
  };
  for (const Case& c : {Case{"forward", std::nullopt, 3}, Case{"reverse", "libera", 4}}) {
    SCOPED_TRACE(c.what);
    pg::Connection s = test::connect(src);
    Counter plain(s);
    auto expected = run(migrate::read_inventory(plain, "alice", c.keep));
    ASSERT_TRUE(expected);
    EXPECT_EQ(round_trips(plain), c.round_trips);

    Counter counter(s);
    PrefetchedSource ahead(counter, run(inventory_reads("alice", {})));
    auto got = run(migrate::read_inventory(ahead, "alice", c.keep));
    ASSERT_TRUE(got);
    EXPECT_EQ(text(*got), text(*expected));
    // The first batch carries the digest of all the user's rows and the foreign keys' query.
    EXPECT_EQ(round_trips(counter), c.round_trips - 2);
    EXPECT_EQ(counter.alone, 0u);
    EXPECT_EQ(ahead.counts().answered, ahead.counts().planned);
    EXPECT_EQ(ahead.counts().planned, 2 + migrate::tables::all.size() + 1);
  }
}

// With the foreign keys of the rows left behind read beforehand (as a move
// reads them with the catalogue), the counts they lead to go in the first
// batch too: the whole inventory in one round trip, the same as read plainly.
TEST(PrefetchedInventory, WithItsForeignKeysReadBeforeItIsOneRoundTrip) {
  const std::string db = test::create_full_soju_database(cluster());
  test::seed(cluster(), db, test::standard_user("alice"));
  pg::Connection s = test::connect(db);
  auto expected = run(migrate::read_inventory(s, "alice", std::nullopt));
  ASSERT_TRUE(expected);
  ASSERT_FALSE(expected->left_behind.empty()) << "the full schema has tables no migration moves";

  const PlannedRead keys_read = run(left_behind_keys_read("alice"));
  const std::vector<pg::Param> params = keys_read.params();
  AnsweredRead keys{keys_read, run(s.query(keys_read.sql, params))};
  ASSERT_TRUE(keys.answer);
  Counter counter(s);
  PrefetchedSource ahead(counter, run(inventory_reads("alice", {}, &keys)));
  ahead.answered(std::move(keys));
  auto got = run(migrate::read_inventory(ahead, "alice", std::nullopt));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), text(*expected));
  EXPECT_EQ(counter.alone, 0u);
  EXPECT_EQ(counter.batches.size(), 1u);
  // Every planned read answered from the batch, and the given one besides.
  EXPECT_EQ(ahead.counts().answered, ahead.counts().planned + 1);
}

// Whole moves through a relay that delays each way long against the move's
// own work between statements, so that it counts the waits in a row exactly.
TEST(PrefetchedMove, MoreNetworksCostNoMoreRoundTripsInARow) {
  test::Cluster& c = cluster();
  const std::string src = test::create_full_soju_database(c);
  const std::string dst = test::create_full_soju_database(c);
  test::Relay relay(test::Upstream::of(c), std::chrono::milliseconds(20));
  const Database source{relay.conninfo(src)}, target{relay.conninfo(dst)};

  // The same user with one network, and with that network four times over.
  auto user_with = [](std::string name, std::size_t networks) {
    test::SeedUser u = test::standard_user(std::move(name));
    const test::SeedNetwork first = u.networks[0];
    u.networks.clear();
    for (std::size_t i = 0; i < networks; ++i) {
      u.networks.push_back(first);
      u.networks.back().name = "net-" + std::to_string(i);
      u.networks.back().nick = "nick-" + std::to_string(i);
    }
    return u;
  };
  std::array<std::uint64_t, 2> in_a_row{};
  const std::array<std::size_t, 2> networks{1, 4};
  for (std::size_t i = 0; i < networks.size(); ++i) {
    const std::string name = "user-" + std::to_string(networks[i]);
    test::seed(c, src, user_with(name, networks[i]));
    const std::string before = test::snapshot_user(c, src, name);
    relay.reset_round_trips();
    const MoveOutcome r = run(move_user(source, target, name, MoveOptions{}));
    in_a_row[i] = relay.serial_round_trips();
    ASSERT_TRUE(r.ok()) << (r.failure && r.failure->error ? r.failure->error->describe() : "");
    EXPECT_TRUE(r.verified);
    EXPECT_EQ(test::snapshot_user(c, dst, name), before);
    EXPECT_EQ(test::snapshot_user(c, src, name), "no user '" + name + "'\n");
    // The whole move, connecting and both COMMITs: thirteen round trips in a
    // row (the source's digest is read beside the library's writes), one
    // more allowed for the relay's upper bound, and the sessions' closing,
    // which waits for nothing, counted as one.
    EXPECT_LE(in_a_row[i], 13u + 1u) << networks[i] << " networks";
  }
  // Three more networks, no more round trips: the networks' inserts go
  // together, in the one round trip a single network's takes, and what goes
  // under them waits for nothing (one at a time, each network's insert would
  // be answered before the rows under it: three more; with its reads as the
  // library asks, fifteen). The relay's count is an upper bound: when a
  // loaded machine sends one of the move's side-by-side statements only
  // after the other side's answer, it counts once more, in either move, so
  // the two can differ by one.
  const auto [fewer, more] = std::minmax(in_a_row[0], in_a_row[1]);
  EXPECT_LE(more - fewer, 1u) << in_a_row[0] << " and " << in_a_row[1] << " round trips in a row";
}

// The source's digest goes once the library's reads were answered, while
// the library writes the target (and, with history, while the second session
// copies it): losing the source there stops the move with both sides rolled
// back, the source named, and the target's writes gone.
TEST(PrefetchedMove, TheSourcesDigestBesideTheLibrarysWritesFailingRollsBothBack) {
  test::Cluster& c = cluster();
  for (const int messages : {0, 200}) {
    SCOPED_TRACE(messages);
    const std::string src = test::create_full_soju_database(c);
    const std::string dst = test::create_full_soju_database(c);
    test::Relay relay(test::Upstream::of(c));
    const test::Seeded s = test::seed(c, src, test::standard_user("dora"));
    if (messages > 0) test::seed_bulk_history(c, src, s.network_ids[0], {"#dora", "bob"}, messages);
    const std::string source_before = test::snapshot_user(c, src, "dora");
    // The first of the move's own statements after the library's reads
    // ahead on the first session (its first two go with the inventory, the
    // rest begins with a network's channels; the library's statements are
    // unqualified) is the digest's; the second session, when there is one,
    // is still connecting then.
    relay.drop([read = false](std::string_view data) mutable {
      if (data.find(R"(FROM "Channel" WHERE network = $1)") != std::string_view::npos) read = true;
      return read && data.find("pg_catalog.") != std::string_view::npos;
    });
    const MoveOutcome r =
        run(move_user(Database{relay.conninfo(src)}, Database{c.conninfo(dst)}, "dora", MoveOptions{}));
    EXPECT_EQ(relay.drops(), 1);
    EXPECT_EQ(r.state, MoveState::rolled_back);
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->side, Side::source);
    ASSERT_TRUE(r.failure->error);
    EXPECT_EQ(r.failure->error->kind(), pg::ErrorKind::connection) << r.failure->error->describe();
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(test::snapshot_user(c, src, "dora"), source_before);
    EXPECT_EQ(test::snapshot_user(c, dst, "dora"), "no user 'dora'\n");
    EXPECT_EQ(test::count(c, dst, R"(SELECT count(*) FROM "Message")"), 0);
  }
}

}  // namespace
}  // namespace brindle::move
