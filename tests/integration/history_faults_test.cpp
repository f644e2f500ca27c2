// A fault at each step of carrying the history, COPY to COPY, on real
// servers: the source's COPY refused or cut as it starts or mid-stream, the
// target's refused as it starts or at its end, either connection breaking
// mid-COPY, and the source's deletions (of the messages, then of the user)
// failing while the history is carried.
// Each rolls both databases back to what they held, and the error names
// the side it came from. A signal ends the carrying wherever it waits.
#include "cli_fixture.hpp"
#include "support/blocking_session.hpp"
#include "support/cluster.hpp"
#include "support/faults.hpp"
#include "support/process.hpp"
#include "support/relay.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"
#include "support/soju_full_schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindle::test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Enough rows that a COPY outlasts what the sockets buffer.
constexpr int messages_per_target = 10'000;

// The server process of `db` running a statement that starts with `prefix`
// (and, if given, waiting on `wait_type`), once there is one.
std::optional<int> backend_running(Cluster& c, std::string_view db, std::string_view prefix,
                                   std::string_view wait_type = "") {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Rows r = c.rows("postgres",
                          "SELECT pid::text FROM pg_stat_activity WHERE datname = $1 AND state = 'active' "
                          "AND starts_with(query, $2) AND ($3 = '' OR wait_event_type = $3)",
                          {std::string(db), std::string(prefix), std::string(wait_type)});
    if (!r.empty()) return std::stoi(*r[0][0]);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// Whether another session holds a lock on `table` of `db`, once one does.
bool lock_held(Cluster& c, std::string_view db, std::string_view table) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Rows r = c.rows(std::string(db),
                          "SELECT 1 FROM pg_locks WHERE relation = pg_catalog.to_regclass($1) AND granted "
                          "AND pid <> pg_catalog.pg_backend_pid()",
                          {std::string(table)});
    if (!r.empty()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

constexpr std::string_view source_copy = "COPY (SELECT";
constexpr std::string_view target_message_copy = "COPY public.\"Message\"";

// Cuts the connection once `after` bytes of the target's "Message" COPY data went through.
DataPredicate mid_message_copy(std::size_t after) {
  struct Seen {
    bool copying = false;
    std::size_t bytes = 0;
  };
  auto seen = std::make_shared<Seen>();
  return [seen, after](std::string_view data) {
    if (!seen->copying) {
      seen->copying = data.find(target_message_copy) != std::string_view::npos;
      return false;
    }
    seen->bytes += data.size();
    return seen->bytes > after;
  };
}

class HistoryFaults : public ProgramTest {
 protected:
  Cluster& c = cluster();

  // What a case starts from and acts on.
  struct Setup {
    std::string src, dst;
    // The source is reached through its relay only when a case cuts it
    // there: the relay reads ahead, so the source's COPY would finish at once.
    Relay source_relay, target_relay;
    bool source_relayed = false;
    // Holds the target's "Message" against writes, so the carrying waits at
    // the start of its COPY into it; released by resume().
    std::optional<BlockingSession> pause;

    explicit Setup(Cluster& c)
        : src(create_full_soju_database(c)),
          dst(create_full_soju_database(c)),
          source_relay(Upstream::of(c)),
          target_relay(Upstream::of(c)) {
      const Seeded carol = seed(c, src, standard_user("carol"));
      seed_bulk_history(c, src, carol.network_ids[0], {"#a", "#b"}, messages_per_target);
      seed_device_certificates(c, src, carol.user_id,
                               {{"laptop", "\x01\x02", "2024-03-03 03:03:03.333333+00", "192.0.2.1"}});
    }
    void hold_target_messages(Cluster& c) {
      pause.emplace(c, dst);
      pause->exec(R"(BEGIN; LOCK TABLE "Message" IN SHARE MODE)");
    }
    void resume() {
      if (pause) pause->exec("COMMIT");
      pause.reset();
    }
  };

  ProcessResult brindle(Setup& s, std::vector<std::string> extra,
                        const std::function<void(Setup&, Child&)>& during) {
    std::vector<std::string> args = {
        "migrate", "--source=" + (s.source_relayed ? s.source_relay.conninfo(s.src) : c.conninfo(s.src)),
        "--target=" + s.target_relay.conninfo(s.dst)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("carol");
    args = command(std::move(args));
    Child child(args, {.env = {{"BRINDLE_SOURCE", std::nullopt}, {"BRINDLE_TARGET", std::nullopt}}});
    if (during) {
      // Once the source streams and the target waits to take the messages.
      EXPECT_TRUE(backend_running(c, s.dst, target_message_copy, "Lock")) << "the target's COPY never waited";
      during(s, child);
      s.resume();
    }
    return child.wait();
  }
};

TEST_F(HistoryFaults, EachStepOfTheCarryFailingRollsBothBackAndNamesItsSide) {
  struct Case {
    const char* name;
    std::function<void(Setup&)> arrange;         // before the run
    std::function<void(Setup&, Child&)> during;  // while the target waits at its "Message" COPY
    std::vector<std::string> options;
    std::string error;  // stderr holds it, after the user's name
    int code = 1;
    std::string outcome = "rolled back: neither database changed";
  };
  const std::vector<Case> cases = {
      {"the source's connection breaks as its COPY starts",
       [](Setup& s) {
         s.source_relayed = true;
         s.source_relay.cut_after(holds(std::string(source_copy)));
       },
       nullptr,
       {},
       {"source: carrying the history: connection error"}},
      {"the source's COPY is ended mid-stream",
       [&](Setup& s) { s.hold_target_messages(c); },
       [&](Setup& s, Child&) {
         const auto pid = backend_running(c, s.src, source_copy);
         ASSERT_TRUE(pid) << "the source's COPY is not running";
         terminate_backend(c, *pid);
       },
       {},
       {"source: carrying the history: connection error"}},
      {"the target's COPY is refused as it starts",
       [&](Setup& s) { s.hold_target_messages(c); },
       nullptr,
       {"--lock-timeout", "1"},
       {"target: carrying the history: server error 55P03: canceling statement due to lock timeout"}},
      {"the target's connection is ended while its COPY starts",
       [&](Setup& s) { s.hold_target_messages(c); },
       [&](Setup& s, Child&) {
         const auto pid = backend_running(c, s.dst, target_message_copy, "Lock");
         ASSERT_TRUE(pid);
         terminate_backend(c, *pid);
       },
       {},
       {"target: carrying the history: connection error 57P01"}},
      {"the target's connection breaks mid-stream",
       [](Setup& s) { s.target_relay.cut_after(mid_message_copy(256 * 1024)); },
       nullptr,
       {},
       {"target: carrying the history: connection error"}},
      {"the target refuses the COPY at its end",
       [&](Setup& s) {
         c.exec(s.dst,
                "CREATE FUNCTION at_end() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected fault at "
                "the end of the COPY'; END $$ LANGUAGE plpgsql; CREATE TRIGGER at_end AFTER INSERT ON "
                "\"Message\" FOR EACH STATEMENT EXECUTE FUNCTION at_end()");
       },
       nullptr,
       {},
       {"target: carrying the history: server error P0001: injected fault at the end of the COPY"}},
      {"the source's deletion fails while the history is carried",
       [&](Setup& s) {
         c.exec(s.src,
                "CREATE FUNCTION no_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected deletion "
                "fault'; END $$ LANGUAGE plpgsql; CREATE TRIGGER no_delete BEFORE DELETE ON \"User\" FOR "
                "EACH ROW EXECUTE FUNCTION no_delete()");
       },
       nullptr,
       {},
       {"source: server error P0001: injected deletion fault"}},
      {"the source's deletion of the messages fails while the history is carried",
       [&](Setup& s) {
         c.exec(s.src,
                "CREATE FUNCTION no_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected message "
                "deletion fault'; END $$ LANGUAGE plpgsql; CREATE TRIGGER no_delete BEFORE DELETE ON "
                "\"Message\" FOR EACH STATEMENT EXECUTE FUNCTION no_delete()");
       },
       nullptr,
       {},
       {"source: server error P0001: injected message deletion fault"}},
      {"a signal while the history is carried",
       [&](Setup& s) { s.hold_target_messages(c); },
       [](Setup&, Child& child) { child.signal(SIGINT); },
       {},
       "interrupted by SIGINT before the commits",
       130,
       "interrupted: nothing was changed"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Setup s(c);
    k.arrange(s);
    const std::string source_before = snapshot_database(c, s.src);
    const std::string target_before = snapshot_database(c, s.dst);
    const ProcessResult r = brindle(s, k.options, k.during);
    s.resume();
    EXPECT_EQ(r.exit_code, k.code) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("brindle: \"carol\": " + k.error));
    EXPECT_THAT(r.err, HasSubstr(k.outcome));
    EXPECT_EQ(snapshot_database(c, s.src), source_before);
    EXPECT_EQ(snapshot_database(c, s.dst), target_before);
    c.drop_database(s.src);
    c.drop_database(s.dst);
  }
}

TEST_F(HistoryFaults, ASignalWhileTheSecondSourceSessionWaitsForALockEndsTheMoveAtOnce) {
  Setup s(c);
  const std::string source_before = snapshot_database(c, s.src);
  const std::string target_before = snapshot_database(c, s.dst);
  // The move first waits on the target's "User" (asking whether the user is
  // there), while its first source session counts the source's "Message"
  // (in the same round trip), which it then holds a lock on.
  BlockingSession target_hold(c, s.dst);
  target_hold.exec(R"(BEGIN; LOCK TABLE "User" IN ACCESS EXCLUSIVE MODE)");
  const std::vector<std::string> args =
      command({"migrate", "--source=" + c.conninfo(s.src), "--target=" + c.conninfo(s.dst), "--lock-timeout",
               "600", "carol"});
  // Far shorter than the lock timeout: a move still waiting is killed, and the test fails.
  Child child(args, {.env = {{"BRINDLE_SOURCE", std::nullopt}, {"BRINDLE_TARGET", std::nullopt}},
                     .limit = std::chrono::seconds(60)});
  ASSERT_TRUE(backend_running(c, s.dst, "", "Lock")) << "the target's read never waited";
  ASSERT_TRUE(lock_held(c, s.src, R"(public."Message")")) << "the source's count never read \"Message\"";
  // A lock on the source's "Message" (as an ALTER TABLE takes) queues behind
  // the first session; the second, which copies the source's "Message" on
  // the first's snapshot once the target is written, queues behind it, and
  // would wait on once the first is gone.
  BlockingSession source_lock(c, s.src);
  std::thread locker([&] { source_lock.exec(R"(BEGIN; LOCK TABLE "Message" IN ACCESS EXCLUSIVE MODE)"); });
  const bool queued = backend_running(c, s.src, "BEGIN; LOCK", "Lock").has_value();
  target_hold.exec("COMMIT");
  const std::optional<int> reader = queued ? backend_running(c, s.src, "COPY", "Lock") : std::nullopt;
  const bool reader_waits = reader.has_value();
  child.signal(SIGINT);
  std::optional<ProcessResult> r;
  try {
    r = child.wait();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  locker.join();
  // The lock it queued behind is still held: its read was cancelled, not left waiting.
  const bool reader_gone = reader && backend_gone_within(c, *reader, 1s);
  source_lock.exec("COMMIT");
  ASSERT_TRUE(queued) << "the source's lock never queued";
  ASSERT_TRUE(reader_waits) << "the second session's copy never waited";
  EXPECT_TRUE(reader_gone) << "the second source session still waits on the server";
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 130) << r->out << r->err;
  EXPECT_THAT(r->err, HasSubstr("brindle: \"carol\": interrupted by SIGINT before the commits"));
  EXPECT_THAT(r->err, HasSubstr("interrupted: nothing was changed"));
  EXPECT_EQ(snapshot_database(c, s.src), source_before);
  EXPECT_EQ(snapshot_database(c, s.dst), target_before);
}

}  // namespace
}  // namespace brindle::test
