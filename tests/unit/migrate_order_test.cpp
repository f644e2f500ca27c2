// The migrations against scripted fakes: which statement goes to which side,
// in which order, with which ids; and what happens when statement k fails.
#include "migrate/operations.hpp"
#include "support/fake_client.hpp"
#include "support/hooked_client.hpp"
#include "support/run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace brindle::migrate {
namespace {

using pg::Param;
using pg::param;
using test::FakeClient;
using test::Log;
using test::Sent;

// A short name for each statement the library sends.
std::string tag(const Sent& s) {
  // The first matching prefix wins, so a prefix has to run on to the word that sets its statement
  // apart, as in "SELECT target, timestamp" and "SELECT target, client". If the opening words of a
  // statement change in the library, they must change here as well.
  static const std::vector<std::pair<std::string, std::string>> tags = {
      {"SELECT username, password", "fetch_user"},
      {"INSERT INTO \"User\"", "insert_user"},
      {"SELECT n.id", "fetch_networks"},
      {"INSERT INTO \"Network\"", "insert_network"},
      {"SELECT name, key", "read_channels"},
      {"INSERT INTO \"Channel\"", "insert_channel"},
      {"SELECT target, timestamp", "read_read_receipts"},
      {"INSERT INTO \"ReadReceipt\"", "insert_read_receipt"},
      {"SELECT target, client", "read_delivery_receipts"},
      {"INSERT INTO \"DeliveryReceipt\"", "insert_delivery_receipt"},
      {"SELECT created_at", "read_network_subscriptions"},
      {"SELECT wps.created_at", "read_user_subscriptions"},
      {"DELETE FROM \"User\"", "delete_user"},
  };
  // Both subscription inserts start alike. The one for a user without a network writes a literal
  // NULL in place of the network's parameter, and that is what tells them apart.
  if (s.sql.starts_with("INSERT INTO \"WebPushSubscription\""))
    return s.sql.find("NULL, $4") != std::string::npos ? "insert_user_subscription"
                                                       : "insert_network_subscription";
  for (const auto& [prefix, name] : tags)
    if (s.sql.starts_with(prefix)) return name;
  // The SQL is kept in the tag, so that a failed trace comparison shows which statement was not
  // recognised.
  return "unknown: " + s.sql;
}

// Turns the log into lines such as "target insert_network 100": side, tag and, where the first
// parameter is an int4, its value. Both clients write to one log, so the order across the two
// sides is preserved and can be compared as a whole.
std::vector<std::string> trace(const Log& log) {
  std::vector<std::string> out;
  for (const Sent& s : log) {
    std::string t = s.side + " " + tag(s);
    // A first parameter of another type adds nothing. The subscription inserts therefore show no
    // number: their user and network ids are at positions 2 and 3, and are checked separately.
    if (auto id = s.int_param(0); id && s.types[0] == pg::oid::int4) t += " " + std::to_string(*id);
    out.push_back(t);
  }
  return out;
}

const pg::Timestamp t0{std::chrono::microseconds(1'700'000'000'123'456)};

// A source holding one user ("alice" as stored) with networks 7 and 9.
// Network 7 has two channels, one delivery receipt, one read receipt and one
// subscription; network 9 has nothing under it; one network-less subscription.
struct SourceModel {
  bool user_exists = true;
  // fetch_networks returns its rows in this order, which decides the choice when several networks
  // match in a reverse migration.
  std::vector<std::int32_t> network_ids{7, 9};
  // At most 4, the number of channel names in answer().
  int channels_of_7 = 2;
  bool break_second_channel = false;  // its name NULL: outside the read's contract

  // Chooses the reply by tag and changes nothing in the model. A statement that is not foreseen
  // gets a usage error and not an empty result, so an extra read makes the migration fail instead
  // of passing unnoticed.
  std::expected<pg::Result, pg::Error> answer(const Sent& s) const {
    const std::string t = tag(s);
    if (t == "fetch_user") {
      // No rows stands for a user that does not exist; there is nothing to decode, so one column
      // is enough.
      if (!user_exists) return test::make_result({{"username", pg::oid::text}}, {});
      // max_networks comes first here but last in the insert, so the values land in the right
      // places only if columns are read by name. The stored name differs from "alice" to show
      // which of the two a later statement uses.
      return test::make_result({{"max_networks", pg::oid::int4},
                                {"nick", pg::oid::varchar},
                                {"username", pg::oid::varchar},
                                {"password", pg::oid::varchar},
                                {"admin", pg::oid::boolean},
                                {"realname", pg::oid::varchar},
                                {"enabled", pg::oid::boolean}},
                               {{param(std::int32_t{-1}), Param::null(pg::oid::varchar), param("stored-name"),
                                 param(""), param(true), Param::null(pg::oid::varchar), param(false)}});
    }
    if (t == "fetch_networks") {
      std::vector<std::vector<Param>> rows;
      // The rows differ only in id. Choosing by name or by addr therefore matches them all, and
      // the first one has to win.
      for (const std::int32_t& id : network_ids)
        rows.push_back({param(id), param("net"), param("irc.example:6697"), Param::null(25), Param::null(25),
                        Param::null(25), Param::null(25), Param::null(25), Param::null(25), param("PLAIN"),
                        Param::null(25), Param::null(25), Param::null(17), Param::null(17), param(true),
                        param(true)});
      // The bare numbers are PostgreSQL type ids: 16 boolean, 17 bytea, 23 int4, 25 text and 1184
      // timestamptz.
      return test::make_result({{"id", 23},
                                {"name", 25},
                                {"addr", 25},
                                {"nick", 25},
                                {"username", 25},
                                {"realname", 25},
                                {"certfp", 25},
                                {"pass", 25},
                                {"connect_commands", 25},
                                {"text", 25},
                                {"sasl_plain_username", 25},
                                {"sasl_plain_password", 25},
                                {"sasl_external_cert", 17},
                                {"sasl_external_key", 17},
                                {"auto_away", 16},
                                {"enabled", 16}},
                               std::move(rows));
    }
    // The per-network reads below pass the source's network id as their first parameter. The
    // user-level statements pass a name instead, and their replies do not depend on has_rows.
    const auto net = s.int_param(0);
    const bool has_rows = net == 7;
    if (t == "read_channels") {
      std::vector<std::vector<Param>> rows;
      if (has_rows) {
        static const std::string names[] = {"#a", "#b", "#c", "#d"};
        for (int i = 0; i < channels_of_7; ++i) {
          // The second channel is the broken one, so this has an effect only when channels_of_7 is
          // at least 2.
          const bool broken = break_second_channel && i == 1;
          // The four integers are all different, so a mix-up between columns can show: detach_on
          // is 4 and must arrive as the insert's last parameter.
          rows.push_back({broken ? Param::null(25) : param(names[i]), Param::null(25), param(false),
                          param(""), param(std::int32_t{1}), param(std::int32_t{2}), param(std::int32_t{3}),
                          param(std::int32_t{4})});
        }
      }
      return test::make_result({{"name", 25},
                                {"key", 25},
                                {"detached", 16},
                                {"detached_internal_msgid", 25},
                                {"relay_detached", 23},
                                {"reattach_on", 23},
                                {"detach_after", 23},
                                {"detach_on", 23}},
                               std::move(rows));
    }
    if (t == "read_delivery_receipts") {
      std::vector<std::vector<Param>> rows;
      if (has_rows) rows.push_back({param("#a"), param("phone"), param("msg-1")});
      return test::make_result({{"target", 25}, {"client", 25}, {"internal_msgid", 25}}, std::move(rows));
    }
    if (t == "read_read_receipts") {
      std::vector<std::vector<Param>> rows;
      if (has_rows) rows.push_back({param("#a"), param(t0)});
      return test::make_result({{"target", 25}, {"timestamp", 1184}}, std::move(rows));
    }
    if (t == "read_network_subscriptions" || t == "read_user_subscriptions") {
      std::vector<std::vector<Param>> rows;
      // The user-level read has a row whatever the networks are, while the network read has one
      // for network 7 only. In that row key_vapid is NULL and key_auth is empty, two values that
      // must not be merged.
      if (has_rows || t == "read_user_subscriptions")
        rows.push_back(
            {param(t0), param(t0), param("https://push.example/1"), Param::null(25), param(""), param("k")});
      return test::make_result({{"created_at", 1184},
                                {"updated_at", 1184},
                                {"endpoint", 25},
                                {"key_vapid", 25},
                                {"key_auth", 25},
                                {"key_p256dh", 25}},
                               std::move(rows));
    }
    if (t == "delete_user") return test::command_result(1);
    return std::unexpected(pg::Error(pg::ErrorKind::usage, "unexpected statement " + s.sql));
  }
};

// A target that gives users ids from 100 and networks ids from 500.
struct TargetModel {
  // Both ranges lie well away from the source's 7 and 9, so a source id sent to the target by
  // mistake would stand out in the trace.
  std::int32_t next_user = 100;
  std::int32_t next_network = 500;
  std::expected<pg::Result, pg::Error> answer(const Sent& s) {
    const std::string t = tag(s);
    // Each insert that returns an id uses up the next number, so the second network of a run gets
    // 501.
    if (t == "insert_user") return test::id_result(next_user++);
    if (t == "insert_network") return test::id_result(next_network++);
    if (s.is_insert()) return test::command_result(1);
    return std::unexpected(pg::Error(pg::ErrorKind::usage, "unexpected statement " + s.sql));
  }
};

// Ties two fake clients to two models and one log. The callbacks capture this, so a Harness must
// not be copied or moved. They consult the models at every statement, which lets a test change
// source_model after construction and before the run.
struct Harness {
  SourceModel source_model;
  TargetModel target_model;
  Log log;
  FakeClient source{"source", log, [this](const Sent& s) { return source_model.answer(s); }};
  FakeClient target{"target", log, [this](const Sent& s) { return target_model.answer(s); }};
};

// The number after insert_network is the new user id, 100; after the inserts below a network it is
// the new network id, 500. Network 9 becomes 501, but has nothing under it, so 501 does not
// appear. The deletion comes last: the source keeps its user until everything has been copied. The
// fault tests use prefixes of this list.
const std::vector<std::string> forward_trace = {
    "source fetch_user",
    "target insert_user",
    "source fetch_networks",
    "target insert_network 100",
    "source read_channels 7",
    "target insert_channel 500",
    "target insert_channel 500",
    "source read_delivery_receipts 7",
    "target insert_delivery_receipt 500",
    "source read_read_receipts 7",
    "target insert_read_receipt 500",
    "source read_network_subscriptions 7",
    "target insert_network_subscription",
    "target insert_network 100",
    "source read_channels 9",
    "source read_delivery_receipts 9",
    "source read_read_receipts 9",
    "source read_network_subscriptions 9",
    "source read_user_subscriptions",
    "target insert_user_subscription",
    "source delete_user",
};

TEST(MigrateUserOrder, SendsEveryStepInOrderWithTheTargetsIds) {
  Harness h;
  const auto r = test::run(migrate_user(h.source, h.target, "alice"));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  EXPECT_EQ(trace(h.log), forward_trace);

  for (const Sent& s : h.log) {
    // The source only ever sees reads and the one deletion; the target only inserts.
    if (s.side == "source") {
      // Together the two branches keep the roles apart: a write to the source other than the
      // deletion fails here, and so does a read from the target.
      EXPECT_TRUE(s.is_read() || tag(s) == "delete_user") << s.sql;
    } else {
      EXPECT_TRUE(s.is_insert()) << s.sql;
    }
    // Lookups and the deletion use the caller's name, never the stored one.
    const std::string t = tag(s);
    if (t == "fetch_user" || t == "fetch_networks" || t == "read_user_subscriptions" || t == "delete_user") {
      // The source looks rows up by "alice" although the stored name differs, while the new user
      // row below must carry the stored name.
      EXPECT_EQ(s.params.at(0), "alice") << t;
    }
    if (t == "insert_user") {
      EXPECT_EQ(s.params.at(0), "stored-name");
    }
    if (t == "insert_network_subscription") {
      // These ids are not part of the trace, so this is where they are checked: 100 is the new
      // user and 500 is what network 7 became.
      EXPECT_EQ(s.int_param(2), 100);  // "user"
      EXPECT_EQ(s.int_param(3), 500);  // network
    }
    if (t == "insert_user_subscription") {
      EXPECT_EQ(s.int_param(2), 100);
    }
  }
}

TEST(MigrateUserOrder, InsertsUseTheRightOperations) {
  Harness h;
  ASSERT_TRUE(test::run(migrate_user(h.source, h.target, "alice")).has_value());
  for (const Sent& s : h.log) {
    const std::string t = tag(s);
    // Execute is the default and covers the plain inserts and the deletion. fetch_user has to be
    // tested before is_read(), since it is a read too but expects at most one row. The two inserts
    // that return an id need exactly one.
    pg::Operation want = pg::Operation::execute;
    if (t == "fetch_user")
      want = pg::Operation::query_opt;
    else if (t == "insert_user" || t == "insert_network")
      want = pg::Operation::query_one;
    else if (s.is_read())
      want = pg::Operation::query;
    EXPECT_EQ(s.op, want) << t;
  }
}

TEST(MigrateUserOrder, ValuesAreBoundWithTheirTypesAndNullKeptApartFromEmpty) {
  Harness h;
  ASSERT_TRUE(test::run(migrate_user(h.source, h.target, "alice")).has_value());
  // The positions 1, 3 and 5 in the log follow forward_trace. The assertion on the tag after each
  // one catches a shift before the parameters are compared.
  const Sent& user = h.log.at(1);
  ASSERT_EQ(tag(user), "insert_user");
  EXPECT_EQ(user.types, (std::vector<pg::Oid>{25, 25, 16, 25, 25, 16, 23}));
  EXPECT_EQ(user.params[1], std::optional<std::string>(""));  // empty password stays empty
  EXPECT_EQ(user.params[3], std::nullopt);                    // NULL nick stays NULL
  // In binary form a true boolean is a single byte of value 1.
  EXPECT_EQ(user.params[2], std::string(1, '\1'));
  EXPECT_EQ(user.int_param(6), -1);

  const Sent& channel = h.log.at(5);
  ASSERT_EQ(tag(channel), "insert_channel");
  // The new network id goes in front, so each value sits one place further on than in the source
  // row: key at 2, detached_internal_msgid at 4 and detach_on at 8.
  EXPECT_EQ(channel.types, (std::vector<pg::Oid>{23, 25, 25, 16, 25, 23, 23, 23, 23}));
  EXPECT_EQ(channel.params[2], std::nullopt);
  EXPECT_EQ(channel.params[4], std::optional<std::string>(""));
  EXPECT_EQ(channel.int_param(8), 4);

  const Sent& network = h.log.at(3);
  ASSERT_EQ(tag(network), "insert_network");
  // The source row has 16 columns as well, but its own id is left out and the user's id takes that
  // place, so the mechanism "PLAIN" stays at position 9.
  EXPECT_EQ(network.params.size(), 16u);
  EXPECT_EQ(network.params[9], std::optional<std::string>("PLAIN"));
}

TEST(MigrateUserOrder, UserWithoutNetworksStillCopiesNetworklessSubscriptions) {
  Harness h;
  // Subscriptions without a network hang on the user alone, so they must be copied even when the
  // loop over networks has nothing to do.
  h.source_model.network_ids.clear();
  ASSERT_TRUE(test::run(migrate_user(h.source, h.target, "alice")).has_value());
  EXPECT_EQ(trace(h.log),
            (std::vector<std::string>{"source fetch_user", "target insert_user", "source fetch_networks",
                                      "source read_user_subscriptions", "target insert_user_subscription",
                                      "source delete_user"}));
}

TEST(MigrateUserOrder, MissingUserEndsBeforeAnythingIsWritten) {
  Harness h;
  h.source_model.user_exists = false;
  // The blanks and the capital letter show that the name is neither trimmed nor folded: the error
  // gives it back exactly as passed.
  const auto r = test::run(migrate_user(h.source, h.target, " Alice "));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MigrateError(UserNotFound{" Alice "}));
  EXPECT_EQ(trace(h.log), std::vector<std::string>{"source fetch_user"});
}

TEST(MigrateUserOrder, RowOutsideItsContractStopsBeforeItsInsert) {
  Harness h;
  // Three channels with the second one broken leave a good row on either side of the fault.
  h.source_model.channels_of_7 = 3;
  h.source_model.break_second_channel = true;
  const auto r = test::run(migrate_user(h.source, h.target, "alice"));
  ASSERT_FALSE(r.has_value());
  const auto* db = std::get_if<Db>(&r.error());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::decoding);
  EXPECT_EQ(db->error.column_name(), "name");
  // The first channel went in; the broken one and the third were never sent, nor anything after.
  const auto t = trace(h.log);
  // Six entries end with the first insert_channel. Rows are thus decoded one at a time between the
  // inserts, and a bad row does not stop the good ones before it from being sent.
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.end()),
            std::vector<std::string>(forward_trace.begin(), forward_trace.begin() + 6));
}

// Statement k fails: the error reaches the caller unwrapped, exactly the
// statements before k were sent, and the source saw no deletion.
class MigrateUserFaultAt : public ::testing::TestWithParam<int> {};

TEST_P(MigrateUserFaultAt, StopsAtTheFailingStatement) {
  // k counts from 1 over both sides together, in the order of forward_trace.
  const int k = GetParam();
  Harness h;
  test::Hooks plan{.fail_at = k};
  plan.error = pg::Error(pg::ErrorKind::server,
                         pg::ErrorFields{.sqlstate = "XX000", .message = "fault " + std::to_string(k)});
  // Both wrappers share one plan, so a single counter runs across source and target. They sit in
  // front of the fakes, and the failing statement is stopped before it reaches the log.
  test::HookedClient source("source", plan, h.source);
  test::HookedClient target("target", plan, h.target);
  const auto r = test::run(migrate_user(source, target, "alice"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MigrateError(Db{plan.error}));
  // With k = 4, for example, the log holds three entries and ends at "source fetch_networks",
  // while the plan has counted four statements.
  EXPECT_EQ(trace(h.log), std::vector<std::string>(forward_trace.begin(), forward_trace.begin() + (k - 1)));
  EXPECT_EQ(plan.sent(), k);
}

// The end of Range is exclusive, hence the + 1: k runs from 1 to 21, the last being the deletion.
// A step added to forward_trace is covered without a change here.
INSTANTIATE_TEST_SUITE_P(EveryStatement, MigrateUserFaultAt,
                         ::testing::Range(1, static_cast<int>(forward_trace.size()) + 1));

// Network 9 has nothing under it, so its four reads are followed by no inserts. Subscriptions
// without a network are not read at all, unlike in the forward migration.
const std::vector<std::string> reverse_trace_for_9 = {
    "source fetch_user",           "target insert_user",
    "source fetch_networks",       "target insert_network 100",
    "source read_channels 9",      "source read_delivery_receipts 9",
    "source read_read_receipts 9", "source read_network_subscriptions 9",
    "source delete_user",
};

TEST(ReverseMigrateUserOrder, CopiesOnlyTheChosenNetworkAndNoNetworklessSubscriptions) {
  Harness h;
  h.source_model.network_ids = {7, 9};
  // Both are named "net" with the same addr: the first one (7) is chosen.
  auto r = test::run(reverse_migrate_user(h.source, h.target, "alice", "net"));
  ASSERT_TRUE(r.has_value()) << describe(r.error());
  auto t = trace(h.log);
  EXPECT_EQ(t.at(4), "source read_channels 7");
  // Network 9 matches too, but only one network may be inserted. The number is the new user's id,
  // not the network's.
  EXPECT_EQ(std::count(t.begin(), t.end(), "target insert_network 100"), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), "source read_user_subscriptions"), 0);
  EXPECT_EQ(t.back(), "source delete_user");

  Harness only9;
  only9.source_model.network_ids = {9};
  // Here the network is given by its addr, not by its name, and must be found all the same.
  r = test::run(reverse_migrate_user(only9.source, only9.target, "alice", "irc.example:6697"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(trace(only9.log), reverse_trace_for_9);
}

TEST(ReverseMigrateUserOrder, NoMatchEndsAfterTheUserWasInserted) {
  Harness h;
  // "NET" differs from "net" only in case, and that is enough not to match. The choice needs the
  // fetched networks and comes after the user's insert, so that insert has been sent already; the
  // migration sends nothing to undo it.
  const auto r = test::run(reverse_migrate_user(h.source, h.target, "alice", "NET"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MigrateError(NetworkNotFound{"NET"}));
  EXPECT_EQ(trace(h.log),
            (std::vector<std::string>{"source fetch_user", "target insert_user", "source fetch_networks"}));
}

class ReverseMigrateUserFaultAt : public ::testing::TestWithParam<int> {};

TEST_P(ReverseMigrateUserFaultAt, StopsAtTheFailingStatement) {
  const int k = GetParam();
  Harness h;
  // With only network 9 the run follows reverse_trace_for_9, whose prefixes are compared below.
  h.source_model.network_ids = {9};
  test::Hooks plan{.fail_at = k};
  test::HookedClient source("source", plan, h.source);
  test::HookedClient target("target", plan, h.target);
  const auto r = test::run(reverse_migrate_user(source, target, "alice", "net"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), MigrateError(Db{plan.error}));
  EXPECT_EQ(trace(h.log),
            std::vector<std::string>(reverse_trace_for_9.begin(), reverse_trace_for_9.begin() + (k - 1)));
}

// k runs from 1 to 9, one run for each entry of the reverse trace.
INSTANTIATE_TEST_SUITE_P(EveryStatement, ReverseMigrateUserFaultAt,
                         ::testing::Range(1, static_cast<int>(reverse_trace_for_9.size()) + 1));

TEST(InsertNetwork, NeverSendsTheSourceId) {
  Log log;
  TargetModel model;
  FakeClient target("target", log, [&](const Sent& s) { return model.answer(s); });
  // a and b differ only in id, so equal parameters in the two inserts prove that the source's id
  // is not sent. The certificate is present but empty and the key is absent, which must arrive as
  // an empty value and as NULL.
  NetworkRow a{.id = 1, .name = "n", .addr = "a", .sasl_external_cert = pg::Bytes{}};
  NetworkRow b = a;
  b.id = 2;
  const auto id_a = test::run(insert_network(target, 42, a));
  const auto id_b = test::run(insert_network(target, 42, b));
  ASSERT_TRUE(id_a && id_b);
  EXPECT_EQ(*id_a, 500);
  EXPECT_EQ(*id_b, 501);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].params, log[1].params);
  EXPECT_EQ(log[0].int_param(0), 42);
  EXPECT_EQ(log[0].params[12], std::optional<std::string>(""));  // empty cert is not NULL
  EXPECT_EQ(log[0].params[13], std::nullopt);
}

TEST(InsertUser, ReturnedRowWithoutAnIntegerIdIsAnError) {
  Log log;
  FakeClient target("target", log, [](const Sent&) -> std::expected<pg::Result, pg::Error> {
    // A row does come back, so this is not a missing result: its id is NULL and of type int8, and
    // must end as a decoding error instead of a made-up id.
    return test::make_result({{"id", pg::oid::int8}}, {{Param::null(pg::oid::int8)}});
  });
  const auto id = test::run(insert_user(target, UserRow{.username = "u"}));
  ASSERT_FALSE(id.has_value());
  const auto* db = std::get_if<Db>(&id.error());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->error.kind(), pg::ErrorKind::decoding);
}

struct ChoiceCase {
  const char* name;
  std::vector<NetworkRow> networks;
  std::string keep;
  int chosen;  // source id, or -1 for none
};

class ChooseNetwork : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChooseNetwork, PicksTheFirstByNameThenAddr) {
  const auto& c = GetParam();
  // The result points into the list that was passed in, or is null when nothing matches; no row is
  // copied.
  const NetworkRow* net = choose_network(c.networks, c.keep);
  if (c.chosen < 0) {
    EXPECT_EQ(net, nullptr);
  } else {
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->id, c.chosen);
  }
}

NetworkRow net(std::int32_t id, std::optional<std::string> name, std::string addr) {
  return NetworkRow{.id = id, .name = std::move(name), .addr = std::move(addr)};
}

// The list is walked once, and a row matches by its name or by its addr. An earlier addr match
// therefore beats a later name match: for "k", id 3 wins although id 8 is named "k". Comparison is
// exact, and an absent name is not the same as an empty one. The lambda turns case names into test
// names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChooseNetwork,
    ::testing::Values(
        ChoiceCase{
            "by_name", {net(1, "libera", "irc.libera.chat"), net(2, "oftc", "irc.oftc.net")}, "oftc", 2},
        ChoiceCase{"by_addr_when_name_absent", {net(1, std::nullopt, "irc.oftc.net")}, "irc.oftc.net", 1},
        ChoiceCase{"by_addr_when_name_differs", {net(1, "x", "irc.oftc.net")}, "irc.oftc.net", 1},
        ChoiceCase{"two_with_the_addr_lower_id_wins",
                   {net(3, "a", "irc.example"), net(8, "b", "irc.example")},
                   "irc.example",
                   3},
        ChoiceCase{"earlier_addr_match_beats_later_name_match", {net(3, "a", "k"), net(8, "k", "z")}, "k", 3},
        ChoiceCase{"case_differs_no_match", {net(1, "Libera", "irc.libera.chat")}, "libera", -1},
        ChoiceCase{"blanks_are_not_trimmed", {net(1, "libera", "irc")}, " libera", -1},
        ChoiceCase{"absent_name_never_matches_empty", {net(1, std::nullopt, "irc")}, "", -1},
        ChoiceCase{"empty_name_matches_empty", {net(1, "", "irc")}, "", 1},
        ChoiceCase{"no_networks", {}, "libera", -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Describe, NamesTheErrorAndEscapesControlBytes) {
  EXPECT_EQ(describe(UserNotFound{"bob"}), "user \"bob\" not found");
  // Control bytes come out as \x and two hex digits, the newline as \x0a, so a name cannot break
  // the line or send escape sequences to a terminal.
  EXPECT_EQ(describe(UserNotFound{"a\x1b[2Jb\n"}), "user \"a\\x1b[2Jb\\x0a\" not found");
  EXPECT_EQ(describe(NetworkNotFound{"libera"}), "no network named or addressed \"libera\"");
  pg::Error e(
      pg::ErrorKind::server,
      pg::ErrorFields{.sqlstate = "23505", .message = "duplicate key", .constraint = "User_username_key"});
  // For a database error the text is "database: " followed by the error's own description,
  // constraint included.
  EXPECT_EQ(describe(Db{e}), "database: server error 23505: duplicate key (constraint: User_username_key)");
}

}  // namespace
}  // namespace brindle::migrate
