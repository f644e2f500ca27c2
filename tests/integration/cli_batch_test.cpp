// Batches: many users at once, several at a time, one failure not stopping the rest.
#include "cli_fixture.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace brindle::test {
namespace {

TEST_F(CliTest, ABatchRunsConcurrentlyAndReportsEachUser) {
  const auto batch = numbered_users(56);
  seed(c, src, batch);
  seed_messages(c, src, "user007", 3);  // refused: would leave rows behind
  std::vector<std::string> snapshots;
  for (const auto& u : batch) snapshots.push_back(snapshot_user(c, src, u.username));

  // Half the names on the command line (they come first), half from a file,
  // and one unknown name.
  const std::string file = c.socket_dir() + "/users-" + src;
  {
    std::ofstream f(file);
    for (std::size_t i = 0; i < batch.size() / 2; ++i) f << batch[i].username << (i % 2 ? "\r\n" : "\n");
    f << "\n";
  }
  std::vector<std::string> args = {"migrate", source(), target(), "--jobs", "4", "--users-from", file};
  for (std::size_t i = batch.size() / 2; i < batch.size(); ++i) args.push_back(batch[i].username);
  args.push_back("nobody");

  const auto r = brindle(args);
  EXPECT_EQ(r.exit_code, 6);
  EXPECT_EQ(line_count(r.out),
            static_cast<int>(batch.size()) - 1 + 1);  // one line per migrated user, a summary
  EXPECT_TRUE(without_done_in(r.out).ends_with(
      "summary: 57 users, 55 migrated, 2 failed (\"nobody\", \"user007\")\n"))
      << r.out;
  EXPECT_EQ(line_count(r.err), 4) << r.err;
  EXPECT_NE(r.err.find("brindle: \"nobody\": source: user \"nobody\" not found\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("brindle: \"user007\": rows under this user would be left behind"), std::string::npos)
      << r.err;

  for (std::size_t i = 0; i < batch.size(); ++i) {
    SCOPED_TRACE(batch[i].username);
    const bool refused = batch[i].username == "user007";
    EXPECT_EQ(snapshot_user(c, refused ? src : dst, batch[i].username), snapshots[i]);
    EXPECT_EQ(snapshot_user(c, refused ? dst : src, batch[i].username),
              "no user '" + batch[i].username + "'\n");
  }
}

TEST_F(CliTest, ABatchFromStdinAsJson) {
  const auto batch = numbered_users(6);
  seed(c, src, batch);
  std::string input;
  for (const auto& u : batch) input += u.username + "\n";

  const auto r = brindle({"migrate", source(), target(), "--jobs", "3", "--json", "--users-from", "-"},
                         {.input = input});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["results"].size(), batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    EXPECT_EQ(doc["results"][i]["username"], batch[i].username);  // in the order given
    EXPECT_EQ(doc["results"][i]["ok"], true);
  }
  EXPECT_EQ(doc["summary"]["succeeded"], 6);
  EXPECT_EQ(count(c, dst, R"(SELECT count(*) FROM "User")"), 6);
}

}  // namespace
}  // namespace brindle::test
