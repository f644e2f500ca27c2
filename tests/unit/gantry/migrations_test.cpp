// The registry of migrations: one per user across the bouncers it touches,
// at most `jobs` at once, none once stopping.
#include "gantry/migrations.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace gantry {
namespace {

MigrationRequest request(std::string user, std::string from, std::string to) {
  MigrationRequest r;
  r.user = std::move(user);
  r.from = std::move(from);
  r.to = std::move(to);
  return r;
}

TEST(GantryMigrationRegistry, AdmissionRules) {
  asio::io_context io;
  Migrations registry(2);
  auto strand = [&] { return asio::make_strand(io); };
  auto first = registry.admit(request("alice", "eu1", "eu2"), strand());
  ASSERT_TRUE(first);
  struct Case {
    const char* name;
    MigrationRequest request;
    std::optional<Migrations::Refusal> refusal;
  };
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
  (*first)->finish("moved", "", nullptr);
  EXPECT_EQ(registry.running(), 1);
  auto again = registry.admit(request("alice", "eu1", "eu2"), strand());
  ASSERT_TRUE(again);
  EXPECT_EQ(registry.all().size(), 3u);
  EXPECT_EQ(registry.find((*first)->id()), *first);
  EXPECT_EQ(registry.find("nope"), nullptr);
  EXPECT_EQ(registry.all()[0].state, "moved");
  EXPECT_EQ(registry.all()[2].state, "running");

  registry.stop_all(SIGTERM);
  EXPECT_EQ((*again)->cancelled_by(), SIGTERM);
  EXPECT_EQ((*first)->cancelled_by(), -1);  // it had finished
  auto late = registry.admit(request("carol", "x", "y"), strand());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), Migrations::Refusal::stopping);
}

TEST(GantryMigrationRegistry, ProgressAndTheDocument) {
  asio::io_context io;
  Migration m("abc", request("alice", "eu1", "eu2"), asio::make_strand(io));
  m.planned(10);
  m.add_rows(4);
  m.add_rows(6);
  m.committing();
  auto doc = to_json(m.view());
  EXPECT_EQ(doc["progress"]["rows"], 10);
  EXPECT_EQ(doc["progress"]["total"], 10);
  EXPECT_EQ(doc["state"], "running");
  EXPECT_TRUE(doc["committing"].get<bool>());
  EXPECT_TRUE(doc["finished_at"].is_null());
  EXPECT_TRUE(doc["result"].is_null());
  EXPECT_EQ(doc["url"], "/api/migrations/abc");
  m.finish("interrupted", "cancelled", {{"command", "migrate"}});
  doc = to_json(m.view());
  EXPECT_EQ(doc["state"], "interrupted");
  EXPECT_EQ(doc["error"], "cancelled");
  EXPECT_TRUE(doc["finished_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(doc["result"]["command"], "migrate");
}

}  // namespace
}  // namespace gantry
