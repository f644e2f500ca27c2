// The library's migrations over pipelined connections: the same statements,
// in the same order, on the same sides, with the same parameters, as one at a
// time, and the same rows in the end, with nothing left on the sessions.
#include "support/clean_run.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/hooked_client.hpp"
#include "support/run.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindle::test {
namespace {

// What one run leaves behind: the statements both clients recorded, the contents of both databases
// after the commits, and the prepared statements remaining on the two sessions together.
struct Outcome {
  Log log;
  std::string source, target;
  int prepared_left = 0;
};

// The view lists only the asking session's own statements, so this has to run on the connection
// that did the pipelining.
std::int32_t prepared_statements(pg::Connection& c) {
  auto r = run(c.query_one("SELECT count(*)::int4 AS n FROM pg_prepared_statements"));
  if (!r) throw std::runtime_error(r.error().describe());
  return *(*r)[0].get<std::int32_t>("n");
}

// One migration of "alice" between freshly seeded databases, in a
// transaction on each side, pipelined or not.
Outcome migrate_once(bool reverse, std::optional<pg::PipelineOptions> pipeline) {
  const std::string source_db = cluster().create_database();
  const std::string target_db = cluster().create_database();
  // Bob stays behind and carol is already there, so a run that disturbs either of them in one mode
  // only shows in the compared contents.
  const SeedUser users[] = {standard_user("alice"), standard_user("bob")};
  seed(cluster(), source_db, users);
  seed(cluster(), target_db, standard_user("carol"));
  pg::Connection source = connect(source_db);
  pg::Connection target = connect(target_db);
  // Both clients share one Hooks, so its single log also holds the order of statements across the
  // two sides.
  Hooks hooks;
  HookedClient recorded_source("source", hooks, source);
  HookedClient recorded_target("target", hooks, target);

  // BEGIN and COMMIT go to the bare connections and not through the recording clients, so the
  // compared logs hold only what the migration sends.
  for (pg::Connection* c : {&source, &target}) {
    if (!run(c->execute("BEGIN"))) throw std::runtime_error("BEGIN failed");
    if (pipeline && !c->begin_pipeline(*pipeline)) throw std::runtime_error("begin_pipeline failed");
  }
  auto moved = run(reverse ? migrate::reverse_migrate_user(recorded_source, recorded_target, "alice",
                                                           "irc+insecure://irc.example.org:6667")
                           : migrate::migrate_user(recorded_source, recorded_target, "alice"));
  EXPECT_TRUE(moved) << migrate::describe(moved.error());
  for (pg::Connection* c : {&target, &source}) {
    if (pipeline) {
      // Ending the pipeline before COMMIT brings out failures of statements still queued.
      auto ended = run(c->end_pipeline());
      EXPECT_TRUE(ended) << ended.error().describe();
    }
    auto committed = run(c->query("COMMIT"));
    // The server answers COMMIT in a failed transaction with the tag ROLLBACK and no error, so
    // success alone would not prove the commit.
    EXPECT_TRUE(committed && committed->command_tag() == "COMMIT");
  }
  return {std::move(hooks.log), target_contents(source_db), target_contents(target_db),
          prepared_statements(source) + prepared_statements(target)};
}

bool same(const Sent& a, const Sent& b) {
  return a.side == b.side && a.op == b.op && a.sql == b.sql && a.types == b.types && a.params == b.params;
}

TEST(PipelinedMigration, SendsExactlyWhatOneAtATimeSendsAndEndsTheSame) {
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reverse" : "forward");
    const Outcome plain = migrate_once(reverse, std::nullopt);
    // Guards against two nearly empty logs comparing equal.
    ASSERT_GT(plain.log.size(), 15u);
    for (const bool parse_once : {true, false}) {
      SCOPED_TRACE(parse_once ? "pipelined, parse once" : "pipelined, parse every statement");
      const Outcome piped = migrate_once(reverse, pg::PipelineOptions{.parse_once = parse_once});
      // Must stop the test on a mismatch, because the loop indexes both logs by the plain one's
      // size.
      ASSERT_EQ(piped.log.size(), plain.log.size());
      for (std::size_t i = 0; i < plain.log.size(); ++i)
        EXPECT_TRUE(same(piped.log[i], plain.log[i])) << "statement " << i + 1 << ": " << piped.log[i].sql;
      EXPECT_EQ(piped.source, plain.source);
      EXPECT_EQ(piped.target, plain.target);
      EXPECT_EQ(piped.prepared_left, 0);
    }
  }
}

}  // namespace
}  // namespace brindle::test
