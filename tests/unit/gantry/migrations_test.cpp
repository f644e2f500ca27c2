// The registry of migrations: one per user across the bouncers it touches,
// at most `jobs` at once, none once stopping.
#include "gantry/migrations.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace gantry {
namespace {

// Drives the registry through admission, queueing, release, cancelling and stopping, then checks a
// single migration's progress and JSON document. admit() either refuses or returns a migration,
// with start_now saying whether it may run at once. finish() records how a migration ended, and
// release() then hands over the next queued one. The io_context only supplies strands and is never
// run, so the state changes come from the calls made in the tests.
MigrationRequest request(std::string user, std::string from, std::string to) {
  MigrationRequest r;
  r.user = std::move(user);
  r.from = std::move(from);
  r.to = std::move(to);
  return r;
}

TEST(GantryMigrationRegistry, AdmissionRules) {
  asio::io_context io;
  // Two may run, and with no second argument nothing waits: the third admission below is refused
  // as full instead of being queued.
  Migrations registry(2);
  auto strand = [&] { return asio::make_strand(io); };
  auto first = registry.admit(request("alice", "eu1", "eu2"), strand());
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    MigrationRequest request;
    std::optional<Migrations::Refusal> refusal;
  };
  // A user is taken only where a bouncer is shared: eu2 to us1 clashes with the running eu1 to
  // eu2, while us1 to us2 does not. Refusals take up no place. The last case is admitted and fills
  // the second place, which the cap check after the loop relies on.
  const Case cases[] = {
      {"same user, same way", request("alice", "eu1", "eu2"), Migrations::Refusal::same_user},
      {"same user, the other way", request("alice", "eu2", "eu1"), Migrations::Refusal::same_user},
      {"same user, one bouncer shared", request("alice", "eu2", "us1"), Migrations::Refusal::same_user},
      {"same name on other bouncers", request("alice", "us1", "us2"), std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = registry.admit(k.request, strand());
    if (k.refusal) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *k.refusal);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // Two running now: the cap.
  auto third = registry.admit(request("bob", "eu1", "eu2"), strand());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), Migrations::Refusal::full);
  EXPECT_EQ(registry.running(), 2);

  // A finished one frees its place and its user.
  first->migration->finish("moved", "", nullptr);
  EXPECT_EQ(registry.running(), 1);
  auto again = registry.admit(request("alice", "eu1", "eu2"), strand());
  ASSERT_TRUE(again);
  // Finished migrations stay listed, in order of admission: the first, the one on us1 and us2, and
  // the new one.
  EXPECT_EQ(registry.all().size(), 3u);
  EXPECT_EQ(registry.find(first->migration->id()), first->migration);
  EXPECT_EQ(registry.find("nope"), nullptr);
  EXPECT_EQ(registry.all()[0].state, "moved");
  EXPECT_EQ(registry.all()[2].state, "running");

  registry.stop_all(SIGTERM);
  EXPECT_EQ(again->migration->cancelled_by(), SIGTERM);
  EXPECT_EQ(first->migration->cancelled_by(), -1);  // it had finished
  // Both places are still taken at this point, yet the answer is stopping and not full, so
  // stopping is the refusal that wins.
  auto late = registry.admit(request("carol", "x", "y"), strand());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Migrations::Refusal::stopping);
}

TEST(GantryMigrationRegistry, OverTheJobsMigrationsWaitInOrderUpToTheQueue) {
  asio::io_context io;
  // One may run and two may wait, so the registry takes three before it is full.
  Migrations registry(1, 2);
  auto admit = [&](const char* user) {
    return registry.admit(request(user, "eu1", "eu2"), asio::make_strand(io));
  };
  auto first = admit("alice");
  auto second = admit("bob");
  auto third = admit("carol");
  ASSERT_TRUE(first && second && third);
  EXPECT_TRUE(first->start_now);
  EXPECT_EQ(first->migration->view().state, "running");
  for (const auto* queued : {&*second, &*third}) {
    EXPECT_FALSE(queued->start_now);
    EXPECT_EQ(queued->migration->view().state, "queued");
  }
  // The queue full: refused; a queued user counts as moving.
  auto fourth = admit("dave");
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), Migrations::Refusal::full);
  auto bob_again = registry.admit(request("bob", "eu2", "eu1"), asio::make_strand(io));
  ASSERT_FALSE(bob_again);
  // The registry is full here too, but the clash of users is what gets reported.
  EXPECT_EQ(bob_again.error(), Migrations::Refusal::same_user);
  // running() counts the queued ones as well: one running and two waiting.
  EXPECT_EQ(registry.running(), 3);

  // Nothing takes the place of one still running; a queued one cancelled ends at once.
  EXPECT_EQ(registry.release(*first->migration), nullptr);
  // Only a queued migration can be dropped; the running one is left as it was and the call returns
  // false.
  EXPECT_FALSE(registry.drop_queued(*first->migration, "why"));
  EXPECT_TRUE(registry.drop_queued(*second->migration, "cancelled while queued"));
  EXPECT_EQ(second->migration->view().state, "interrupted");
  EXPECT_EQ(second->migration->view().error, "cancelled while queued");
  EXPECT_FALSE(second->migration->running());
  // The running one ends: the first still queued starts.
  first->migration->finish("moved", "", nullptr);
  // bob was dropped, so carol is next. release() itself moves her migration to running, and a
  // second call for the same finished migration hands out nothing.
  EXPECT_EQ(registry.release(*first->migration), third->migration);
  EXPECT_EQ(third->migration->view().state, "running");
  EXPECT_EQ(registry.release(*first->migration), nullptr);

  // Stopping ends those queued, and says which.
  auto fifth = admit("erin");
  ASSERT_TRUE(fifth);
  ASSERT_FALSE(fifth->start_now);
  // The returned list holds only migrations that were still queued. The running one gets the
  // signal instead and keeps its place until it finishes.
  const auto ended = registry.stop_all(SIGTERM);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], fifth->migration);
  EXPECT_EQ(fifth->migration->view().state, "interrupted");
  EXPECT_EQ(fifth->migration->view().error, "gantry stopped (SIGTERM) before it started");
  EXPECT_EQ(third->migration->cancelled_by(), SIGTERM);
  EXPECT_EQ(registry.running(), 1);  // the one running, until it has rolled back
}

TEST(GantryMigrationRegistry, ProgressAndTheDocument) {
  asio::io_context io;
  // Built without a registry, so it stays queued until start() is called.
  Migration m("abc", request("alice", "eu1", "eu2"), asio::make_strand(io));
  EXPECT_EQ(to_json(m.view())["state"], "queued");
  m.start();
  m.planned(10);
  m.add_rows(4);
  m.add_rows(6);
  m.committing();
  auto doc = to_json(m.view());
  // add_rows() adds to the count and does not replace it: 4 + 6 = 10.
  EXPECT_EQ(doc["progress"]["rows"], 10);
  EXPECT_EQ(doc["progress"]["total"], 10);
  EXPECT_EQ(doc["state"], "running");
  // Committing is a flag beside the state, which remains "running" until finish().
  EXPECT_TRUE(doc["committing"].get<bool>());
  EXPECT_TRUE(doc["finished_at"].is_null());
  EXPECT_TRUE(doc["result"].is_null());
  EXPECT_EQ(doc["url"], "/api/migrations/abc");
  m.finish("interrupted", "cancelled", {{"command", "migrate"}});
  doc = to_json(m.view());
  EXPECT_EQ(doc["state"], "interrupted");
  EXPECT_EQ(doc["error"], "cancelled");
  EXPECT_TRUE(doc["finished_at"].get<std::string>().ends_with("Z"));
  // The third argument of finish() becomes the document's result, which is null until then.
  EXPECT_EQ(doc["result"]["command"], "migrate");
}

}  // namespace
}  // namespace gantry
