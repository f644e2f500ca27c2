// A move that leaves the history behind still gives soju ids it can use in
// the target: a receipt's or a detached channel's id names the user's new
// network, and a db id the target's greatest message, so that soju's
// "messages after this id" sends what arrives there from now on.
#include "soju_pair_fixture.hpp"

#include "migrate/message_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::test {
namespace {

namespace message_id = migrate::message_id;

class IdsWithoutHistory : public SojuPairTest {};

TEST_F(IdsWithoutHistory, NameTheNewNetworkAndTheTargetsGreatestMessage) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string target_sql;  // run on the target before the move
    bool greatest;           // the db id is the target's greatest message id (else 0: it has none)
  };
  const std::vector<Case> cases = {
      {"given --skip-history", {"--skip-history", "--allow-left-behind"}, "", true},
      {"a target without soju's history tables",
       {"--allow-left-behind"},
       R"(DROP TABLE "Message"; DROP TABLE "MessageTarget")",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    src = create_full_soju_database(c);
    dst = create_full_soju_database(c);
    const Seeded s = seed(c, src, carol());
    const auto history = seed_history(c, src, s.network_ids[0],
                                      {{.target = "#soju",
                                        .messages = {{"m1", "2024-01-01 00:00:00+00", "s", "one"},
                                                     {"m2", "2024-01-01 00:00:01+00", "s", "two"}}}});
    const int net = s.network_ids[0];
    const std::string channel_id = db_message_id(net, "#soju", history.at(0).message_ids.at(0));
    const std::string receipt_id = db_message_id(net, "#soju", history.at(0).message_ids.at(1));
    c.exec(
        src,
        R"(INSERT INTO "Channel" (network, name, detached, detached_internal_msgid) VALUES ($1, '#soju', true, $2))",
        {std::to_string(net), channel_id});
    c.exec(
        src,
        R"(INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid) VALUES ($1, '#soju', 'p', $2))",
        {std::to_string(net), receipt_id});
    // The target's own history, further on than the source's, under another
    // user whose network takes carol's id there.
    const Seeded dave = seed(c, dst, SeedUser{.username = "dave", .networks = {{.addr = "irc://x"}}});
    seed_history(c, dst, dave.network_ids[0],
                 {{.target = "#a",
                   .messages = {{"x", "2024-01-01 00:00:00+00", "s", "x"},
                                {"y", "2024-01-01 00:00:00+00", "s", "y"},
                                {"z", "2024-01-01 00:00:00+00", "s", "z"}}}});
    const long greatest = std::stol(*c.rows(dst, R"(SELECT max(id) FROM "Message")").at(0).at(0));
    if (!k.target_sql.empty()) c.exec(dst, k.target_sql);

    std::vector<std::string> args = {"migrate"};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    args.push_back("carol");
    const auto moved = brindle(args);
    ASSERT_EQ(moved.exit_code, 0) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("; verified"), std::string::npos) << moved.out;

    const int new_net = std::stoi(
        *c.rows(dst,
                R"(SELECT n.id FROM "Network" n JOIN "User" u ON u.id = n."user" WHERE u.username = 'carol')")
             .at(0)
             .at(0));
    ASSERT_NE(new_net, net);
    const auto stored =
        c.rows(dst, R"(SELECT (SELECT detached_internal_msgid FROM "Channel" WHERE network = $1),
                                              (SELECT internal_msgid FROM "DeliveryReceipt" WHERE network = $1))",
               {std::to_string(new_net)});
    for (const auto& value : stored.at(0)) {
      ASSERT_TRUE(value.has_value());
      const auto id = message_id::decode(*value);
      ASSERT_TRUE(id.has_value()) << *value;
      EXPECT_EQ(id->network, new_net) << *value;
      EXPECT_EQ(id->target, "#soju");
      EXPECT_EQ(id->type, message_id::Type::db);
      EXPECT_EQ(id->db, k.greatest ? static_cast<std::uint64_t>(greatest) : 0u) << *value;
    }
  }
}

}  // namespace
}  // namespace brindle::test
