// The relays of tests/support in front of a real server: forwarding over
// TCP to a Unix socket or a TCP port, delays, round trips (in all and in a
// row), a connection cut right after its COMMIT reached the server, a COMMIT
// dropped before it, and a server that never answers.
#include "support/cluster.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <memory>
#include <string>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

std::expected<void, pg::Error> insert_and_commit(pg::Connection& c, std::string_view name) {
  const pg::Param params[] = {pg::param(name)};
  if (auto r = run(c.execute("BEGIN")); !r) return std::unexpected(r.error());
  if (auto r = run(c.execute(R"(INSERT INTO "User" (username) VALUES ($1))", params)); !r)
    return std::unexpected(r.error());
  if (auto r = run(c.execute("COMMIT")); !r) return std::unexpected(r.error());
  return {};
}

Rows usernames(std::string_view db) {
  return cluster().rows(db, R"(SELECT username FROM "User" ORDER BY username)");
}

TEST(Relay, ForwardsToASocketOrAPortAndCountsRoundTrips) {
  const std::string db = cluster().create_database();
  const auto tcp_cluster = Cluster::start_separate({.tcp = true});
  const std::string tcp_db = tcp_cluster->create_database();
  struct Case {
    const char* name;
    Upstream upstream;
    std::chrono::microseconds delay;
    Cluster* server;
    std::string db;
  };
  const Case cases[] = {
      {"Unix socket", Upstream::of(cluster()), 0us, &cluster(), db},
      {"Unix socket, delayed", Upstream::of(cluster()), 2000us, &cluster(), db},
      {"TCP port", Upstream::tcp(static_cast<std::uint16_t>(tcp_cluster->port())), 0us, tcp_cluster.get(),
       tcp_db},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(c.upstream, c.delay);
    auto conn = run(pg::Connection::connect(relay.conninfo(c.db)));
    ASSERT_TRUE(conn) << conn.error().describe();
    relay.reset_round_trips();
    ASSERT_TRUE(insert_and_commit(*conn, c.name));
    EXPECT_EQ(relay.round_trips(), 3u);  // one per statement, each awaited
    EXPECT_EQ(c.server->rows(c.db, "SELECT username FROM \"User\" WHERE username = $1", {c.name}).size(), 1u);
  }
}

// The server runs the COMMIT whose reply the client never gets; the next
// connection is not cut.
TEST(Relay, CutsAConnectionRightAfterItsCommitReachedTheServer) {
  const std::string db = cluster().create_database();
  Relay relay(Upstream::of(cluster()));
  relay.cut_after(holds("COMMIT"));

  auto cut = run(pg::Connection::connect(relay.conninfo(db)));
  ASSERT_TRUE(cut) << cut.error().describe();
  ASSERT_TRUE(run(cut->execute("BEGIN")));
  ASSERT_TRUE(run(cut->execute(R"(INSERT INTO "User" (username) VALUES ('committed'))")));
  const auto commit = run(cut->execute("COMMIT"));
  ASSERT_FALSE(commit) << "the COMMIT's reply came through";
  EXPECT_EQ(commit.error().kind(), pg::ErrorKind::connection) << commit.error().describe();
  EXPECT_EQ(relay.cuts(), 1);

  // The backend finishes its statement before it sees the connection end.
  for (int i = 0; i < 500 && usernames(db).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(usernames(db), (Rows{{"committed"}}));

  auto next = run(pg::Connection::connect(relay.conninfo(db)));
  ASSERT_TRUE(next) << next.error().describe();
  ASSERT_TRUE(insert_and_commit(*next, "later"));
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_EQ(usernames(db), (Rows{{"committed"}, {"later"}}));
}

// The server never gets the COMMIT: the transaction is rolled back as the
// connection ends. What the client sent before it went through.
TEST(Relay, DropsACommitAndClosesTheConnection) {
  const std::string db = cluster().create_database();
  Relay relay(Upstream::of(cluster()));
  relay.drop(holds("COMMIT"));

  auto dropped = run(pg::Connection::connect(relay.conninfo(db)));
  ASSERT_TRUE(dropped) << dropped.error().describe();
  ASSERT_TRUE(run(dropped->execute("BEGIN")));
  ASSERT_TRUE(run(dropped->execute(R"(INSERT INTO "User" (username) VALUES ('never'))")));
  const int backend = dropped->backend_pid();
  const auto commit = run(dropped->execute("COMMIT"));
  ASSERT_FALSE(commit) << "the COMMIT was answered";
  EXPECT_EQ(commit.error().kind(), pg::ErrorKind::connection) << commit.error().describe();
  EXPECT_EQ(relay.drops(), 1);
  EXPECT_EQ(relay.cuts(), 0);

  // Once the backend has seen the connection end, nothing of it is left.
  const std::string gone = "SELECT pid FROM pg_stat_activity WHERE pid = " + std::to_string(backend);
  for (int i = 0; i < 500 && !cluster().rows(db, gone).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cluster().rows(db, gone).empty());
  EXPECT_TRUE(usernames(db).empty());

  auto next = run(pg::Connection::connect(relay.conninfo(db)));
  ASSERT_TRUE(next) << next.error().describe();
  ASSERT_TRUE(insert_and_commit(*next, "later"));
  EXPECT_EQ(relay.drops(), 1);
  EXPECT_EQ(usernames(db), (Rows{{"later"}}));
}

// Statements awaited one after another form a chain whichever connection
// they go to; statements sent on two connections before either answered
// count once in the chain.
TEST(Relay, CountsRoundTripsInARowAcrossConnections) {
  const std::string db = cluster().create_database();
  Relay relay(Upstream::of(cluster()), 20ms);  // long against the client's work between sends
  using Conn = std::unique_ptr<PGconn, void (*)(PGconn*)>;
  const Conn a(PQconnectdb(relay.conninfo(db).c_str()), PQfinish);
  const Conn b(PQconnectdb(relay.conninfo(db).c_str()), PQfinish);
  ASSERT_EQ(PQstatus(a.get()), CONNECTION_OK) << PQerrorMessage(a.get());
  ASSERT_EQ(PQstatus(b.get()), CONNECTION_OK) << PQerrorMessage(b.get());
  EXPECT_EQ(relay.connections(), 2u);
  auto finish = [](PGconn* c) {
    bool ok = true;
    while (PGresult* r = PQgetResult(c)) {
      ok = ok && PQresultStatus(r) == PGRES_TUPLES_OK;
      PQclear(r);
    }
    return ok;
  };

  relay.reset_round_trips();
  for (PGconn* c : {a.get(), b.get(), a.get()}) {
    ASSERT_EQ(PQsendQuery(c, "SELECT 1"), 1) << PQerrorMessage(c);
    ASSERT_TRUE(finish(c)) << PQerrorMessage(c);
  }
  EXPECT_EQ(relay.round_trips(), 3u);
  EXPECT_EQ(relay.serial_round_trips(), 3u);
  EXPECT_EQ(relay.connections(), 0u);

  relay.reset_round_trips();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(PQsendQuery(a.get(), "SELECT 1"), 1) << PQerrorMessage(a.get());
    ASSERT_EQ(PQsendQuery(b.get(), "SELECT 2"), 1) << PQerrorMessage(b.get());
    ASSERT_TRUE(finish(a.get())) << PQerrorMessage(a.get());
    ASSERT_TRUE(finish(b.get())) << PQerrorMessage(b.get());
  }
  EXPECT_EQ(relay.round_trips(), 4u);
  EXPECT_EQ(relay.serial_round_trips(), 2u);

  // More sent on a connection whose answer is still to come, once another
  // connection's answer arrived, waits after that answer.
  relay.reset_round_trips();
  ASSERT_EQ(PQenterPipelineMode(a.get()), 1) << PQerrorMessage(a.get());
  ASSERT_EQ(PQsendQueryParams(a.get(), "SELECT pg_sleep(0.2)", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
  ASSERT_EQ(PQpipelineSync(a.get()), 1) << PQerrorMessage(a.get());
  ASSERT_EQ(PQsendQuery(b.get(), "SELECT 1"), 1) << PQerrorMessage(b.get());
  ASSERT_TRUE(finish(b.get())) << PQerrorMessage(b.get());
  ASSERT_EQ(PQsendQueryParams(a.get(), "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
  ASSERT_EQ(PQpipelineSync(a.get()), 1) << PQerrorMessage(a.get());
  int answers = 0;
  while (answers < 2) {
    PGresult* r = PQgetResult(a.get());
    if (r == nullptr) continue;  // between the two statements' results
    if (PQresultStatus(r) == PGRES_PIPELINE_SYNC)
      ++answers;
    else
      EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQresultErrorMessage(r);
    PQclear(r);
  }
  EXPECT_EQ(relay.round_trips(), 2u);  // the second statement went out before the first was answered
  EXPECT_EQ(relay.serial_round_trips(), 2u);
}

TEST(SilentServer, AcceptsAndNeverAnswers) {
  SilentServer silent;
  const std::unique_ptr<PGconn, void (*)(PGconn*)> conn(
      PQconnectdb((silent.conninfo() + " connect_timeout=1").c_str()), PQfinish);
  EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
  EXPECT_NE(std::string(PQerrorMessage(conn.get())).find("timeout"), std::string::npos)
      << PQerrorMessage(conn.get());
  EXPECT_EQ(silent.accepted(), 1);
}

}  // namespace
}  // namespace brindle::test
