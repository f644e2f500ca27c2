// The target's decorator that sends a run of one table's inserts as one
// statement, on a real server: what reaches the server, in which order, the
// rows it leaves (the same as one insert each), and a failing row's error.
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/hooked_client.hpp"
#include "support/run.hpp"
#include "migrate/tables.hpp"
#include "move/batched_inserts.hpp"
#include "move/statement_tables.hpp"

#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

namespace tables = migrate::tables;
using test::cluster;
using test::run;

// A target holding alice and one network of hers, and a session on it in a
// transaction, its statements recorded.
struct Target {
  // The order of these members matters, as they are initialised from top to bottom. Opening conn
  // needs db and writes the seeded ids into user and network, whose own zeros must already be in
  // place or they would overwrite the ids. The decorator comes last because it is built on hooks
  // and conn.
  std::string db = cluster().create_database();
  std::int32_t user = 0;
  std::int32_t network = 0;
  pg::Connection conn;
  test::Hooks hooks;
  test::HookedClient recorded;

  // BEGIN goes straight to conn and not through the decorator, so it does not appear among the
  // recorded statements.
  Target() : conn(connect_to_seeded(db, user, network)), recorded("target", hooks, conn) {
    EXPECT_TRUE(run(conn.execute("BEGIN")));
  }

  // Static because it runs while the members are still being initialised; it touches only what it
  // is passed.
  static pg::Connection connect_to_seeded(const std::string& db, std::int32_t& user, std::int32_t& network) {
    cluster().exec(db, R"(INSERT INTO "User" (username, password) VALUES ('alice', 'x'))");
    // Selecting from "User" without a condition gives one network, as alice is the only user in
    // this new database.
    cluster().exec(db, R"(INSERT INTO "Network" ("user", addr) SELECT id, 'irc.example.org' FROM "User")");
    user = std::stoi(*cluster().rows(db, R"(SELECT id FROM "User")").at(0).at(0));
    network = std::stoi(*cluster().rows(db, R"(SELECT id FROM "Network")").at(0).at(0));
    return test::connect(db);
  }

  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const test::Sent& s : hooks.log) out.push_back(s.sql);
    return out;
  }
};

// Inserts as the library binds them.
asio::awaitable<std::expected<std::uint64_t, pg::Error>> channel(pg::Client& c, std::int32_t network,
                                                                 std::string_view name,
                                                                 std::optional<std::string_view> key) {
  // The values stand in the order of the statement's parameters. The key takes two of them, its
  // value and whether there is one, so a null key is bound as null and false. The array stays in
  // the coroutine's frame until execute has finished.
  const std::array p{pg::param(network),
                     pg::param(name),
                     pg::param(key),
                     pg::param(key.has_value()),
                     pg::Param::null(pg::oid::text),
                     pg::param(std::int32_t{1}),
                     pg::param(std::int32_t{-2}),
                     pg::param(std::int32_t{3}),
                     pg::param(std::int32_t{0})};
  co_return co_await c.execute(tables::channel.insert_sql, p);
}

asio::awaitable<std::expected<std::uint64_t, pg::Error>> read_receipt(pg::Client& c, std::int32_t network,
                                                                      std::string_view target,
                                                                      pg::Timestamp at) {
  const std::array p{pg::param(network), pg::param(target), pg::param(at)};
  co_return co_await c.execute(tables::read_receipt.insert_sql, p);
}

asio::awaitable<std::expected<std::uint64_t, pg::Error>> subscription(pg::Client& c, std::int32_t user) {
  // The odd microseconds at the end, 123,456 past the second, would show any loss of precision
  // when the cases' contents are compared.
  const pg::Timestamp at{std::chrono::microseconds(1'700'000'000'123'456)};
  const std::array p{pg::param(at),
                     pg::param(pg::timestamp_infinity),
                     pg::param(user),
                     pg::param("https://push.example/1"),
                     pg::Param::null(pg::oid::text),
                     pg::param("auth"),
                     pg::param("p256dh")};
  co_return co_await c.execute(tables::user_subscription.insert_sql, p);
}

// One channel insert whose reattach_on is bound as int8: not the catalogue's binding.
asio::awaitable<std::expected<std::uint64_t, pg::Error>> odd_channel(pg::Client& c, std::int32_t network) {
  // The SQL text is the same as in channel(), so only the type of this one parameter can tell the
  // decorator to keep the row out of a run.
  const std::array p{pg::param(network),         pg::param("#odd"),          pg::Param::null(pg::oid::text),
                     pg::param(false),           pg::param("msgid"),         pg::param(std::int32_t{0}),
                     pg::param(std::int64_t{7}), pg::param(std::int32_t{0}), pg::param(std::int32_t{0})};
  co_return co_await c.execute(tables::channel.insert_sql, p);
}

TEST(BatchedInserts, RunsOfOneTablesInsertsGoAsOneStatementEachAndLeaveTheRowsOneInsertEachLeaves) {
  const std::string channels(batched_insert_sql(tables::channel));
  const std::string receipts(batched_insert_sql(tables::read_receipt));
  const std::string subscriptions(batched_insert_sql(tables::user_subscription));
  const std::string count = R"(SELECT count(*) FROM "Channel")";
  struct Case {
    const char* name;
    bool gather;
    bool pipeline;
    std::vector<std::string> sent;  // empty: every statement as it came
  };
  // In the first case eight inserts become five statements: #a to #c as one, the two receipts as
  // one, the odd channel in its plain form, then #d and the subscription each as a run of a single
  // row. The count follows as the sixth. In the other two cases nothing is gathered, either
  // because it is switched off or because there is no pipeline.
  const std::vector<Case> cases = {
      {"gathered in a pipeline",
       true,
       true,
       {channels, receipts, std::string(tables::channel.insert_sql), channels, subscriptions, count}},
      {"not gathered", false, true, {}},
      {"gathering, outside a pipeline", true, false, {}},
  };
  // Set by the gathered case, then compared with the two that send each insert by itself. Each
  // case has a new database, so the ids can agree too.
  std::optional<std::string> first_contents;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Target t;
    BatchedInserts batched(t.recorded, t.conn);
    batched.gather(k.gather);
    if (k.pipeline) ASSERT_TRUE(t.conn.begin_pipeline());
    // #b has no key and the others use their name as key, so that one run mixes null and non-null
    // values.
    for (const char* name : {"#a", "#b", "#c"})
      ASSERT_TRUE(
          run(channel(batched, t.network, name, name[1] == 'b' ? std::nullopt : std::optional(name))));
    ASSERT_TRUE(run(read_receipt(batched, t.network, "#a", pg::timestamp_minus_infinity)));
    ASSERT_TRUE(run(read_receipt(batched, t.network, "bob", pg::Timestamp{std::chrono::microseconds(1)})));
    ASSERT_TRUE(run(odd_channel(batched, t.network)));
    ASSERT_TRUE(run(channel(batched, t.network, "#d", "k")));
    ASSERT_TRUE(run(subscription(batched, t.user)));
    // A statement that reads waits for what was gathered before it.
    auto counted = run(batched.query_one(count));
    ASSERT_TRUE(counted) << counted.error().describe();
    // #a, #b, #c, #odd and #d: the rows gathered earlier must already be visible to this read. A
    // missing value turns into -1 and fails.
    EXPECT_EQ((*counted)[0].at<std::int64_t>(0).value_or(-1), 5);
    if (k.pipeline) ASSERT_TRUE(run(t.conn.end_pipeline()));
    // The contents are read below by database name, outside this session, and would not show
    // uncommitted rows.
    ASSERT_TRUE(run(t.conn.execute("COMMIT")));

    std::vector<std::string> expected = k.sent;
    // Builds the ungathered list in the order of the calls. The second pair of channel inserts is
    // #odd and #d, which share one SQL text.
    if (expected.empty()) {
      for (int i = 0; i < 3; ++i) expected.emplace_back(tables::channel.insert_sql);
      for (int i = 0; i < 2; ++i) expected.emplace_back(tables::read_receipt.insert_sql);
      for (int i = 0; i < 2; ++i) expected.emplace_back(tables::channel.insert_sql);
      expected.emplace_back(tables::user_subscription.insert_sql);
      expected.push_back(count);
    }
    EXPECT_EQ(t.sent(), expected);
    // The same rows, ids in the same order, every value as bound.
    const std::string contents = test::target_contents(t.db);
    if (!first_contents)
      first_contents = contents;
    else
      EXPECT_EQ(contents, *first_contents);
  }
  // Comparing the cases with each other would not notice a value that all of them store wrongly,
  // so the two infinities are looked for by name.
  EXPECT_NE(first_contents->find("\"timestamp\": \"-infinity\""), std::string::npos) << *first_contents;
  EXPECT_NE(first_contents->find("\"updated_at\": \"infinity\""), std::string::npos) << *first_contents;
}

TEST(BatchedInserts, AFailingRowFailsItsRunsStatementWithTheServersErrorWhole) {
  Target t;
  BatchedInserts batched(t.recorded, t.conn);
  batched.gather(true);
  ASSERT_TRUE(t.conn.begin_pipeline());
  // The third repeats the first's name: answered at once, as a pipeline answers.
  for (const char* name : {"#a", "#b", "#a"})
    ASSERT_TRUE(run(channel(batched, t.network, name, std::nullopt)));
  // Success here means only that the run was sent. The server's verdict on it arrives when the
  // pipeline ends.
  ASSERT_TRUE(run(batched.send_gathered()));
  auto ended = run(t.conn.end_pipeline());
  ASSERT_FALSE(ended);
  const pg::Error& e = ended.error();
  EXPECT_EQ(e.sqlstate(), "23505");
  EXPECT_EQ(e.constraint_name(), "Channel_network_name_key");
  // The server names the offending key, so the failing row can still be told although three rows
  // shared the statement.
  EXPECT_EQ(e.detail(), "Key (network, name)=(" + std::to_string(t.network) + ", #a) already exists.");
  // BEGIN went out before the pipeline was opened, which makes the gathered insert the first
  // statement in it.
  EXPECT_EQ(e.fields().statement_position, 1u);
  EXPECT_EQ(e.fields().statement, batched_insert_sql(tables::channel));
  EXPECT_EQ(failed_table(e), "Channel");
  EXPECT_EQ(t.hooks.sent(), 1);
  (void)run(t.conn.execute("ROLLBACK"));
  // The two good rows are gone as well, since they were in the failed statement and its
  // transaction was rolled back.
  EXPECT_EQ(cluster().rows(t.db, R"(SELECT count(*) FROM "Channel")").at(0).at(0), "0");
}

TEST(BatchedInserts, ARunBeyondTheBoundGoesAsSeveralStatementsInOrder) {
  Target t;
  BatchedInserts batched(t.recorded, t.conn);
  batched.gather(true);
  ASSERT_TRUE(t.conn.begin_pipeline());
  // About 550 bytes a row (name and key near their 255 characters): the bound holds about 7,600.
  constexpr int rows = 20'000;
  const std::string key(250, 'k');
  for (int i = 0; i < rows; ++i) {
    // The number keeps six digits from 100000 to 119999, so the names sort as text in the order
    // they are sent. The ordering check at the end depends on that.
    const std::string name = std::to_string(100'000 + i) + std::string(240, 'x');
    ASSERT_TRUE(run(channel(batched, t.network, name, key)));
  }
  // Sends the last run, which has not reached the bound and would otherwise still be held.
  ASSERT_TRUE(run(batched.send_gathered()));
  ASSERT_TRUE(run(t.conn.end_pipeline()));
  ASSERT_TRUE(run(t.conn.execute("COMMIT")));
  // An estimate, so the checks below allow some slack. At about 7,600 rows a statement, 20,000 /
  // 7,600 rounds down to 2 and the accepted range is 2 to 4; two full statements and a remainder
  // make 3.
  const std::size_t per_statement = BatchedInserts::gathered_bytes_bound / 550;
  EXPECT_GE(t.hooks.sent(), static_cast<int>(rows / per_statement));
  EXPECT_LE(t.hooks.sent(), static_cast<int>(rows / per_statement) + 2);
  // Every row there, their ids in the order they were sent.
  EXPECT_EQ(cluster().rows(t.db, R"(SELECT count(*) FROM "Channel")").at(0).at(0), std::to_string(rows));
  // Compares each name with that of the row before it by id and counts the steps backwards. The
  // first row has no predecessor, so its comparison is null and the WHERE drops it.
  EXPECT_EQ(cluster()
                .rows(t.db, R"(SELECT count(*) FROM (SELECT name < lag(name) OVER (ORDER BY id) AS back
                               FROM "Channel") x WHERE back)")
                .at(0)
                .at(0),
            "0");
}

}  // namespace
}  // namespace brindle::move
