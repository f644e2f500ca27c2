// Moves through gantry: the plan and the migration documents are the
// program's, a migration's databases end as the program's move leaves
// them, one migration per user at a time, those over the jobs queued,
// cancellation and SIGTERM before
// the commits roll both databases back, a cancellation during them waits
// for the move to finish, and the refusals of the routes.
#include "gantry_fixture.hpp"

#include "support/blocking_session.hpp"
#include "support/snapshot.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace brindle::test {
namespace {

using Doc = nlohmann::json;

// A migration's Server-Sent Events read as they come, so that a test can act
// once an event has arrived.
class EventStream {
 public:
  EventStream(int port, const std::string& target) : stream_(io_) {
    stream_.connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                std::string(api_token) + "\r\n\r\n";
    asio::write(stream_, asio::buffer(request));
  }
  // Reads until `piece` has come (true), the stream ends or 30 s pass (false).
  bool wait_for(std::string_view piece) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text_.find(piece) == std::string::npos) {
      if (ended_ || std::chrono::steady_clock::now() > deadline) return false;
      stream_.expires_at(deadline);
      char chunk[4096];
      boost::system::error_code ec;
      const std::size_t n = stream_.read_some(asio::buffer(chunk), ec);
      text_.append(chunk, n);
      if (ec) ended_ = true;
    }
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  asio::io_context io_;
  boost::beast::tcp_stream stream_;
  std::string text_;
  bool ended_ = false;
};

class GantryMigrations : public GantryTest {
 protected:
  void SetUp() override {
#ifndef BRINDLE_CLI_PATH
    GTEST_SKIP() << "built without the brindle program";
#endif
    db2 = c.create_database_with_extras();  // a target that can hold the history
    add_user(db1, "alice", 2);
    c.exec(db1, R"(INSERT INTO "MessageTarget" (network, target)
                   SELECT n.id, '#a' FROM "Network" n JOIN "User" u ON u.id = n."user" WHERE u.username = 'alice')");
    c.exec(db1, R"(INSERT INTO "Message" (target, raw, time, sender)
                   SELECT t.id, 'PRIVMSG #a :hello ' || g, now(), 'bob' FROM "MessageTarget" t, generate_series(1, 50) g)");
    add_user(db1, "bob", 1);
  }

  Headers token() const { return {{"Authorization", "Bearer " + std::string(api_token)}}; }

  Answer start(const Gantry& g, const std::string& body) const {
    return http_request(g.port(), "POST", "/api/migrations", body, token());
  }

  // Waits until the migration has an outcome; its document.
  Doc finished(const Gantry& g, const std::string& id) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Doc doc;
    while (std::chrono::steady_clock::now() < deadline) {
      doc = g.get_with_token("/api/migrations/" + id).json();
      if (!doc["finished_at"].is_null()) return doc;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "migration " << id << " did not finish: " << doc.dump();
    return doc;
  }

  ProcessResult brindle(std::vector<std::string> args) const {
#ifdef BRINDLE_CLI_PATH
    args.insert(args.begin(), BRINDLE_CLI_PATH);
#endif
    return run_process(args, {.env = {{"BRINDLE_SOURCE", std::nullopt}, {"BRINDLE_TARGET", std::nullopt}}});
  }
};

TEST_F(GantryMigrations, AMigrationEndsAsTheProgramsMoveOfTheSameUser) {
  // The program moves alice between copies of the same two databases.
  const std::string copy1 = c.copy_database(db1);
  const std::string copy2 = c.copy_database(db2);
  const ProcessResult cli = brindle(
      {"migrate", "--json", "--source=" + c.conninfo(copy1), "--target=" + c.conninfo(copy2), "alice"});
  ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
  const Doc program = Doc::parse(cli.out);

  Gantry gantry(config());
  gantry.wait_for_first_checks();
  const Answer started = start(gantry, R"({"user":"alice","from":"eu1","to":"eu2"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string id = started.json()["id"];
  EXPECT_EQ(started.json()["url"], "/api/migrations/" + id);
  const Doc done = finished(gantry, id);
  EXPECT_EQ(done["state"], "moved") << done.dump(2);
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(done["operator"], "tests");
  EXPECT_EQ(done["user"], "alice");
  EXPECT_GT(done["progress"]["total"].get<int>(), 50);
  EXPECT_EQ(done["progress"]["rows"], done["progress"]["total"]) << done.dump(2);

  // The same document the program prints, but for the databases' names and
  // the time each move took.
  Doc ours = done["result"];
  ASSERT_TRUE(ours.is_object()) << done.dump(2);
  EXPECT_GT(ours["results"][0]["elapsed_seconds"].get<double>(), 0.0);
  Doc ours_result = ours["results"][0], program_result = program["results"][0];
  ours_result.erase("elapsed_seconds");
  program_result.erase("elapsed_seconds");
  EXPECT_EQ(ours_result, program_result);
  EXPECT_EQ(ours["command"], program["command"]);
  // And the same rows where they went, nothing where they came from.
  EXPECT_EQ(snapshot_user(c, db2, "alice"), snapshot_user(c, copy2, "alice"));
  EXPECT_EQ(snapshot_user(c, db1, "alice"), "no user 'alice'\n");
  EXPECT_EQ(count(c, db2, R"(SELECT count(*) FROM "Message")"), 100);
  EXPECT_EQ(snapshot_user(c, db1, "bob"), snapshot_user(c, copy1, "bob"));

  // Listed, with its events after the fact, and counted in the metrics.
  const Doc list = gantry.get_with_token("/api/migrations").json();
  ASSERT_EQ(list["migrations"].size(), 1u);
  EXPECT_EQ(list["migrations"][0]["id"], id);
  const Answer events = gantry.get("/api/migrations/" + id + "/events", token());
  EXPECT_EQ(events.status, 200u);
  EXPECT_EQ(events.header("content-type"), "text/event-stream");
  EXPECT_NE(events.body.find("event: done\ndata: {"), std::string::npos)
      << events.body << events.header("content-length") << "/" << events.header("connection");
  const std::string metrics = gantry.get("/metrics").body;
  EXPECT_NE(metrics.find("gantry_migrations_total{outcome=\"moved\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("gantry_migrations_running 0"), std::string::npos);
  EXPECT_NE(metrics.find("gantry_migration_duration_seconds_count 1"), std::string::npos);
}

TEST_F(GantryMigrations, ThePlanIsTheProgramsPlanDocument) {
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  const Answer plan = gantry.get_with_token("/api/bouncers/eu1/users/alice/plan?to=eu2");
  ASSERT_EQ(plan.status, 200u) << plan.body;
  const ProcessResult cli =
      brindle({"plan", "--json", "--source=" + c.conninfo(db1), "--target=" + c.conninfo(db2), "alice"});
  ASSERT_EQ(cli.exit_code, 0) << cli.err;
  // Instants of a plan are the same database's; the documents must agree whole.
  EXPECT_EQ(plan.json(), Doc::parse(cli.out));

  struct Case {
    const char* name;
    std::string target;
    unsigned status;
  };
  const Case cases[] = {
      {"no target", "/api/bouncers/eu1/users/alice/plan", 400},
      {"unknown target", "/api/bouncers/eu1/users/alice/plan?to=nope", 404},
      {"unknown source", "/api/bouncers/nope/users/alice/plan?to=eu2", 404},
      {"same bouncer", "/api/bouncers/eu1/users/alice/plan?to=eu1", 422},
      {"unknown user", "/api/bouncers/eu1/users/zed/plan?to=eu2", 404},
      {"bad flag", "/api/bouncers/eu1/users/alice/plan?to=eu2&skip_history=yes", 400},
      {"bad allowance", "/api/bouncers/eu1/users/alice/plan?to=eu2&allow_left_behind=1", 400},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Answer a = gantry.get_with_token(k.target);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_EQ(a.header("content-type"), "application/problem+json");
  }
}

TEST_F(GantryMigrations, ThePlanWithRowsLeftBehindIsTheProgramsWithAndWithoutTheAllowance) {
  // A table under "User" that no move carries.
  c.exec(db1, R"(CREATE TABLE "Note" (id SERIAL PRIMARY KEY,
                   "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE, body TEXT NOT NULL);
                 INSERT INTO "Note" ("user", body) SELECT id, 'remember' FROM "User" WHERE username = 'alice')");
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  struct Case {
    const char* query;
    std::vector<std::string> flags;
    bool would_succeed;
  };
  const Case cases[] = {
      {"", {}, false},
      {"&allow_left_behind=false", {}, false},
      {"&allow_left_behind=true", {"--allow-left-behind"}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    const Answer plan =
        gantry.get_with_token(std::string("/api/bouncers/eu1/users/alice/plan?to=eu2") + k.query);
    ASSERT_EQ(plan.status, 200u) << plan.body;
    std::vector<std::string> args = {"plan", "--json", "--source=" + c.conninfo(db1),
                                     "--target=" + c.conninfo(db2), "alice"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    const ProcessResult cli = brindle(args);
    EXPECT_EQ(cli.exit_code == 0, k.would_succeed) << cli.out << cli.err;
    EXPECT_EQ(plan.json(), Doc::parse(cli.out));
    EXPECT_EQ(plan.json()["would_succeed"], k.would_succeed) << plan.body;
    EXPECT_NE(plan.json()["left_behind"].dump().find("Note"), std::string::npos) << plan.body;
  }
}

TEST_F(GantryMigrations, RefusalsOfTheMigrationRoute) {
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  struct Case {
    const char* name;
    std::string body;
    Headers headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no credentials", R"({"user":"alice","from":"eu1","to":"eu2"})", {}, 401},
      {"not JSON", "{user", token(), 400},
      {"not an object", "[]", token(), 400},
      {"no user", R"({"from":"eu1","to":"eu2"})", token(), 400},
      {"a number for a user", R"({"user":1,"from":"eu1","to":"eu2"})", token(), 400},
      {"unknown field", R"({"user":"alice","from":"eu1","to":"eu2","force":true})", token(), 400},
      {"a string for a flag", R"({"user":"alice","from":"eu1","to":"eu2","skip_history":"yes"})", token(),
       400},
      {"unknown bouncer", R"({"user":"alice","from":"eu1","to":"nope"})", token(), 404},
      {"same bouncer", R"({"user":"alice","from":"eu1","to":"eu1"})", token(), 422},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Answer a = http_request(gantry.port(), "POST", "/api/migrations", k.body, k.headers);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_EQ(a.header("content-type"), "application/problem+json");
  }
  EXPECT_EQ(gantry.get_with_token("/api/migrations/0123").status, 404u);
  EXPECT_EQ(http_request(gantry.port(), "DELETE", "/api/migrations/0123", "", token()).status, 404u);
  EXPECT_EQ(gantry.get_with_token("/api/migrations").json()["migrations"].size(), 0u);
  // A user the source does not hold: the move's own refusal, as the program words it.
  const Answer missing = start(gantry, R"({"user":"zed","from":"eu1","to":"eu2"})");
  ASSERT_EQ(missing.status, 202u);
  const Doc done = finished(gantry, missing.json()["id"]);
  EXPECT_EQ(done["result"]["results"][0]["exit_code"], 3) << done.dump(2);
  EXPECT_FALSE(done["error"].is_null());
}

TEST_F(GantryMigrations, OneMigrationPerUserAndACancelBeforeTheCommitsRollsBothBack) {
  const std::string before = snapshot_database(c, db1) + snapshot_database(c, db2);
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  {
    // The target's "User" locked: the move waits there, inside its transactions.
    BlockingSession holder(c, db2);
    holder.exec(R"(BEGIN; LOCK TABLE "User" IN ACCESS EXCLUSIVE MODE)");
    const Answer first = start(gantry, R"({"user":"alice","from":"eu1","to":"eu2"})");
    ASSERT_EQ(first.status, 202u) << first.body;
    const std::string id = first.json()["id"];
    EXPECT_EQ(gantry.get_with_token("/api/migrations/" + id).json()["state"], "running");
    // The same user, either way round: 409; another user is free to go.
    for (const char* body :
         {R"({"user":"alice","from":"eu1","to":"eu2"})", R"({"user":"alice","from":"eu2","to":"eu1"})"}) {
      const Answer again = start(gantry, body);
      EXPECT_EQ(again.status, 409u) << again.body;
    }
    // Its events while it waits: progress first, done once it has ended.
    Answer events;
    std::thread reader([&] { events = gantry.get("/api/migrations/" + id + "/events", token()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Answer cancel = http_request(gantry.port(), "DELETE", "/api/migrations/" + id, "", token());
    EXPECT_EQ(cancel.status, 202u) << cancel.body;
    const Doc done = finished(gantry, id);
    EXPECT_EQ(done["state"], "interrupted") << done.dump(2);
    EXPECT_EQ(done["error"], "cancelled through the API before the commits");
    reader.join();
    const auto progress = events.body.find("event: progress\ndata: {");
    const auto ended = events.body.find("event: done\ndata: {");
    EXPECT_NE(progress, std::string::npos) << events.body;
    EXPECT_NE(ended, std::string::npos) << events.body;
    EXPECT_LT(progress, ended);
    EXPECT_NE(events.body.find("\"state\":\"interrupted\"", ended), std::string::npos) << events.body;
    holder.exec("ROLLBACK");
  }
  EXPECT_EQ(snapshot_database(c, db1) + snapshot_database(c, db2), before);
  // And once it has ended, the user may move.
  const Answer next = start(gantry, R"({"user":"alice","from":"eu1","to":"eu2"})");
  ASSERT_EQ(next.status, 202u) << next.body;
  EXPECT_EQ(finished(gantry, next.json()["id"])["state"], "moved");
}

TEST_F(GantryMigrations, OverTheJobsMigrationsQueueAndOverTheQueueAreRefused) {
  add_user(db1, "carol", 1);
  const std::string before_bob = snapshot_user(c, db1, "bob");
  Gantry gantry(config("[migrations]\njobs = 1\nqueue = 1\n"));
  gantry.wait_for_first_checks();
  BlockingSession holder(c, db2);
  holder.exec(R"(BEGIN; LOCK TABLE "User" IN ACCESS EXCLUSIVE MODE)");
  const Answer alice = start(gantry, R"({"user":"alice","from":"eu1","to":"eu2"})");
  ASSERT_EQ(alice.status, 202u) << alice.body;
  const Answer bob = start(gantry, R"({"user":"bob","from":"eu1","to":"eu2"})");
  ASSERT_EQ(bob.status, 202u) << bob.body;
  const std::string bob_id = bob.json()["id"];
  EXPECT_EQ(gantry.get_with_token("/api/migrations/" + bob_id).json()["state"], "queued");
  // The queue full: 503, and when to try again.
  const Answer refused = start(gantry, R"({"user":"carol","from":"eu1","to":"eu2"})");
  EXPECT_EQ(refused.status, 503u) << refused.body;
  EXPECT_EQ(refused.header("retry-after"), "30");
  EXPECT_NE(refused.json()["detail"].get<std::string>().find("queued"), std::string::npos) << refused.body;

  // A queued one cancelled ends at once, its events saying it waited.
  EventStream bob_events(gantry.port(), "/api/migrations/" + bob_id + "/events");
  ASSERT_TRUE(bob_events.wait_for("\"state\":\"queued\"")) << bob_events.text();
  const Answer cancelled = http_request(gantry.port(), "DELETE", "/api/migrations/" + bob_id, "", token());
  EXPECT_EQ(cancelled.status, 202u);
  EXPECT_EQ(cancelled.json()["state"], "interrupted") << cancelled.body;
  EXPECT_EQ(cancelled.json()["error"], "cancelled through the API while queued, before it started");
  EXPECT_TRUE(cancelled.json()["result"].is_null());
  // The document of `done` is the only one to hold its outcome.
  ASSERT_TRUE(bob_events.wait_for("\"state\":\"interrupted\"")) << bob_events.text();
  EXPECT_LT(bob_events.text().find("\"state\":\"queued\""), bob_events.text().find("event: done"));

  // Its place is free again: carol waits, then runs once alice has ended.
  const Answer carol = start(gantry, R"({"user":"carol","from":"eu1","to":"eu2"})");
  ASSERT_EQ(carol.status, 202u) << carol.body;
  const std::string carol_id = carol.json()["id"];
  EventStream carol_events(gantry.port(), "/api/migrations/" + carol_id + "/events");
  ASSERT_TRUE(carol_events.wait_for("\"state\":\"queued\"")) << carol_events.text();
  holder.exec("ROLLBACK");
  EXPECT_EQ(finished(gantry, alice.json()["id"])["state"], "moved");
  EXPECT_EQ(finished(gantry, carol_id)["state"], "moved");
  ASSERT_TRUE(carol_events.wait_for("\"state\":\"moved\"")) << carol_events.text();
  const std::string& events = carol_events.text();
  EXPECT_LT(events.find("\"state\":\"queued\""), events.find("event: done")) << events;

  EXPECT_EQ(snapshot_user(c, db1, "alice"), "no user 'alice'\n");
  EXPECT_EQ(snapshot_user(c, db1, "carol"), "no user 'carol'\n");
  EXPECT_EQ(snapshot_user(c, db1, "bob"), before_bob);
  EXPECT_EQ(snapshot_user(c, db2, "bob"), "no user 'bob'\n");
  const std::string metrics = gantry.get("/metrics").body;
  EXPECT_NE(metrics.find("gantry_migrations_total{outcome=\"interrupted\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("gantry_migrations_total{outcome=\"moved\"} 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("gantry_migrations_running 0"), std::string::npos) << metrics;
}

TEST_F(GantryMigrations, ACancelDuringTheCommitsIsHeldUntilTheMoveHasFinished) {
  const std::string copy1 = c.copy_database(db1);
  const std::string copy2 = c.copy_database(db2);
  // The target's COMMIT waits for an advisory lock the test holds: a
  // deferred constraint trigger on "User" runs at the commit.
  c.exec(db2, R"(
    CREATE FUNCTION wait_at_commit() RETURNS trigger LANGUAGE plpgsql AS
      $$ BEGIN PERFORM pg_advisory_xact_lock(4242); RETURN NULL; END $$;
    CREATE CONSTRAINT TRIGGER wait_at_commit AFTER INSERT ON "User"
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION wait_at_commit())");
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  BlockingSession holder(c, db2);
  holder.exec("SELECT pg_advisory_lock(4242)");
  const Answer started = start(gantry, R"({"user":"alice","from":"eu1","to":"eu2"})");
  ASSERT_EQ(started.status, 202u) << started.body;
  const std::string id = started.json()["id"];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Doc doc;
  do {
    doc = gantry.get_with_token("/api/migrations/" + id).json();
    if (doc["committing"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(doc["committing"], true) << doc.dump(2);
  ASSERT_EQ(doc["state"], "running");

  // The DELETE is answered only once the move's state is known.
  Answer cancelled;
  std::atomic<bool> answered{false};
  std::thread canceller([&] {
    cancelled = http_request(gantry.port(), "DELETE", "/api/migrations/" + id, "", token());
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(answered) << "answered while the target's COMMIT was still waiting";
  EXPECT_EQ(gantry.get_with_token("/api/migrations/" + id).json()["state"], "running");
  holder.exec("SELECT pg_advisory_unlock(4242)");
  canceller.join();

  EXPECT_EQ(cancelled.status, 202u) << cancelled.body;
  const Doc done = cancelled.json();
  EXPECT_EQ(done["state"], "moved") << done.dump(2);
  EXPECT_TRUE(done["error"].is_null()) << done.dump(2);
  EXPECT_EQ(done["result"]["results"][0]["state"], "moved") << done.dump(2);
  EXPECT_EQ(done["result"]["results"][0]["verified"], true) << done.dump(2);
  EXPECT_EQ(finished(gantry, id)["state"], "moved");
  // Both databases as the program's move of the same user leaves them.
  holder.exec(R"(DROP TRIGGER wait_at_commit ON "User")");
  const ProcessResult cli =
      brindle({"migrate", "--source=" + c.conninfo(copy1), "--target=" + c.conninfo(copy2), "alice"});
  ASSERT_EQ(cli.exit_code, 0) << cli.out << cli.err;
  EXPECT_EQ(snapshot_user(c, db2, "alice"), snapshot_user(c, copy2, "alice"));
  EXPECT_EQ(snapshot_user(c, db1, "alice"), "no user 'alice'\n");
  EXPECT_EQ(snapshot_user(c, db1, "bob"), snapshot_user(c, copy1, "bob"));
}

TEST_F(GantryMigrations, SigtermCancelsARunningMigrationAndExitsZero) {
  const std::string before = snapshot_database(c, db1) + snapshot_database(c, db2);
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  BlockingSession holder(c, db2);
  holder.exec(R"(BEGIN; LOCK TABLE "User" IN ACCESS EXCLUSIVE MODE)");
  const Answer first = start(gantry, R"({"user":"alice","from":"eu1","to":"eu2"})");
  ASSERT_EQ(first.status, 202u) << first.body;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ProcessResult end = gantry.stop();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("migration " + first.json()["id"].get<std::string>()), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("from eu1 to eu2: interrupted: interrupted by SIGTERM before the commits"),
            std::string::npos)
      << end.err;
  holder.exec("ROLLBACK");
  EXPECT_EQ(snapshot_database(c, db1) + snapshot_database(c, db2), before);
}

}  // namespace
}  // namespace brindle::test
