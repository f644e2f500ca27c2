// The start of a move's sessions: each session's trust check and the
// same-database check's locks go with the BEGINs, in one round trip; a
// session its check refused is never used again, not even by a pool; and
// the locks sent on both sides at once tell one database from two whichever
// side got the key.
#include "move/same_database.hpp"
#include "move/transaction.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/relay.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <brindle/move.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brindle::move {
namespace {

using test::Cluster;

// Code a role that is neither the connected one nor a superuser owns.
void plant_function(Cluster& c, const std::string& db) {
  c.exec(db,
         "DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'mallory') THEN "
         "CREATE ROLE mallory; END IF; END $$");
  c.exec(db, "GRANT CREATE ON SCHEMA public TO mallory");
  c.exec(db,
         "SET ROLE mallory; CREATE FUNCTION public.planted() RETURNS int LANGUAGE sql AS 'SELECT 1'; "
         "RESET ROLE");
}

// Through a relay that delays each way long against the servers' work: a
// move refused as the same database named twice ends right after its
// BEGINs, so that its round trips in a row are its start's. Connecting
// (two), the BEGINs with both checks and both locks (one), the rollbacks
// (two) and the goodbye: six, checked or not; the check and the target's
// lock in round trips of their own made eight.
TEST(SessionStart, TheChecksAndBothLocksShareTheBeginsRoundTrip) {
  Cluster& c = test::cluster();
  const std::string db = c.create_database();
  test::seed(c, db, test::standard_user("alice"));
  const std::string before = test::snapshot_database(c, db);
  test::Relay relay(test::Upstream::of(c), std::chrono::milliseconds(20));
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "objects trusted" : "objects checked");
    Database named{relay.conninfo(db)};
    named.trust_objects = trusted;
    relay.reset_round_trips();
    const MoveOutcome r = test::run(move_user(named, named, "alice", {}));
    const std::uint64_t in_a_row = relay.serial_round_trips();
    ASSERT_TRUE(r.failure);
    EXPECT_EQ(r.failure->kind, FailureKind::same_database);
    EXPECT_EQ(r.state, MoveState::unchanged);
    // One more than the six for the relay's count, an upper bound.
    EXPECT_LE(in_a_row, 7u);
  }
  EXPECT_EQ(test::snapshot_database(c, db), before);
}

// Sessions from a pool: the target's check refuses it with its BEGIN, said
// as the target's refusal when connecting; the pool keeps the source's
// session, checked, and never gets the target's back, so that the next
// move, once the code is gone, reuses the one and connects the other anew.
TEST(SessionStart, ASessionItsCheckRefusedIsNeverReused) {
  Cluster& c = test::cluster();
  const std::string src = c.create_database();
  const std::string dst = c.create_database();
  test::seed(c, src, test::standard_user("alice"));
  plant_function(c, dst);
  const std::string source_before = test::snapshot_database(c, src);
  const std::string target_before = test::snapshot_database(c, dst);
  test::Relay relay(test::Upstream::of(c));
  const Database source{relay.conninfo(src)}, target{relay.conninfo(dst)};
  const std::unique_ptr<Sessions> pool = pooled_sessions(2);

  const MoveOutcome refused = test::run(move_user(source, target, "alice", {}, {}, *pool));
  ASSERT_TRUE(refused.failure);
  EXPECT_EQ(refused.state, MoveState::unchanged);
  EXPECT_EQ(refused.failure->step, Step::connecting);
  EXPECT_EQ(refused.failure->side, Side::target);
  ASSERT_TRUE(refused.failure->error);
  EXPECT_TRUE(refused_untrusted_objects(*refused.failure->error));
  EXPECT_NE(refused.failure->error->message().find("function public.planted() owned by mallory"),
            std::string::npos)
      << refused.failure->error->message();
  EXPECT_EQ(test::snapshot_database(c, src), source_before);
  EXPECT_EQ(test::snapshot_database(c, dst), target_before);
  EXPECT_EQ(relay.connections(), 2u);

  c.exec(dst, "DROP FUNCTION public.planted()");
  const MoveOutcome moved = test::run(move_user(source, target, "alice", {}, {}, *pool));
  EXPECT_EQ(moved.state, MoveState::moved);
  EXPECT_TRUE(moved.verified);
  EXPECT_EQ(relay.connections(), 3u);
}

// Sessions from a pool, checked by the move before: the next move's
// catalogue reads go behind their BEGINs, in the same round trip, on each
// side. Against the first move on new sessions, each side saves its two
// round trips of connecting and the catalogue's own.
TEST(SessionStart, ASessionCheckedBeforeReadsItsCatalogueWithItsBegin) {
  Cluster& c = test::cluster();
  const std::string src = c.create_database();
  const std::string dst = c.create_database();
  test::seed(c, src, test::standard_user("alice"));
  test::seed(c, src, test::standard_user("bob"));
  test::Relay relay(test::Upstream::of(c), std::chrono::milliseconds(20));
  const Database source{relay.conninfo(src)}, target{relay.conninfo(dst)};
  const std::unique_ptr<Sessions> pool = pooled_sessions(2);
  std::vector<std::uint64_t> round_trips;
  for (const char* name : {"alice", "bob"}) {
    relay.reset_round_trips();
    const MoveOutcome r = test::run(move_user(source, target, name, {}, {}, *pool));
    ASSERT_EQ(r.state, MoveState::moved) << name;
    EXPECT_TRUE(r.verified);
    round_trips.push_back(relay.round_trips());
  }
  EXPECT_EQ(relay.connections(), 0u) << "the second move connected";
  EXPECT_GE(round_trips[0] - round_trips[1], 6u) << round_trips[0] << " and " << round_trips[1];
}

// The first lock sent on both sides before either answer is read, in either
// order of arrival: exactly one of them got the key on one database, both
// on two; neither (a third session holds the key) tries again one side
// after the other with another key.
TEST(SessionStart, LocksSentOnBothSidesTellOneDatabaseFromTwo) {
  Cluster& c = test::cluster();
  const std::string one = c.create_database();
  const std::string other = c.create_database();
  struct Case {
    const char* name;
    bool two_databases;
    bool target_first;  // the target's lock reaches the server first
    bool held_elsewhere;
    bool same;
  };
  const std::vector<Case> cases = {
      {"one database, the source first", false, false, false, true},
      {"one database, the target first", false, true, false, true},
      {"two databases", true, false, false, false},
      {"one database, the key held by a third session", false, false, true, true},
      {"two databases, the key held on each by another session", true, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pg::Connection source = test::connect(one);
    pg::Connection target = test::connect(k.two_databases ? other : one);
    std::vector<pg::Connection> holders;
    LockProbe probe;
    const std::vector<pg::Param> key = {pg::param(probe.key())};
    if (k.held_elsewhere) {
      for (const std::string& db : {one, other}) {
        holders.push_back(test::connect(db));
        ASSERT_TRUE(test::run(begin(holders.back(), Settings{})));
        ASSERT_TRUE(test::run(holders.back().query_one(probe.statement().sql, key)));
      }
    }
    ASSERT_TRUE(test::run(begin(source, Settings{})));
    ASSERT_TRUE(test::run(begin(target, Settings{})));
    const pg::Statement lock = probe.statement();
    auto ask = [&](pg::Connection& side) { return test::run(side.query_one(lock.sql, lock.params)); };
    if (k.target_first) {
      probe.target_answered(ask(target));
      probe.answered(ask(source));
    } else {
      probe.answered(ask(source));
      probe.target_answered(ask(target));
    }
    const auto same = test::run(same_database(source, target, nullptr, &probe));
    ASSERT_TRUE(same) << same.error().error.describe();
    EXPECT_EQ(*same, k.same);
  }
}

}  // namespace
}  // namespace brindle::move
