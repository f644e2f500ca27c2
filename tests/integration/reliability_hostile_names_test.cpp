// Hostile usernames and --keep-network values: quotes, backslashes,
// semicolons, LIKE wildcards, SQL comments, control characters, blanks,
// case, empty and 4 KiB long. The right user (or network) moves, or nothing;
// not-found errors carry the name byte for byte; nothing else is touched.
// Through the library, and through the brindle program.
#include "cli_fixture.hpp"
#include "migrate/operations.hpp"
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/scratch_database.hpp"
#include "support/seed.hpp"
#include "support/snapshot.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>

namespace brindle::migrate {
namespace {

using test::cluster;

// Appends whole copies of the piece until there are enough bytes, then cuts the last copy short.
// The seven-byte piece used below takes 586 copies (4102 bytes) to reach 4096, so the text ends on
// its first byte. The cut counts bytes, so a multibyte piece could be split mid-character, and an
// empty piece would never end the loop.
std::string long_text(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  out.resize(bytes);
  return out;
}

// `n` characters, hostile ones among them; some take two bytes.
std::string characters(std::size_t n) {
  // Only the first piece takes two bytes. For n = 230 it comes up 33 times, so the result is 230
  // characters but 263 bytes, and it ends in a backslash.
  static const char* const pieces[] = {"ü", "'", "%", "_", ";", "\\", "\""};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += pieces[i % std::size(pieces)];
  return out;
}

// Users that exist in the source, each with the standard networks and rows.
const std::vector<std::string>& present_names() {
  static const std::vector<std::string> names = {
      "alice",
      "ALICE",
      "o'brien",
      "\"quoted\"",
      "back\\slash",
      "ends\\",
      "semi;colon",
      "x'; DROP TABLE \"User\"; --",
      "' OR ''='",
      "100%",
      "%",
      "_",
      "a_ice",
      "-- comment",
      "/* comment */ alice",
      "ctl\x01\x02\x1b[31m\x7f",
      "tab\there",
      "line\nbreak",
      "cr\r",
      " lead",
      "trail ",
      "  ",
      "Ünïcödé",
      "$1",
      "E'\\x41'",
      characters(230),  // as long as the fixture's derived values (e.g. the password) allow
  };
  return names;
}

// Names that match none of them, though each is close to one.
const std::vector<std::string>& absent_names() {
  static const std::vector<std::string> names = {
      "Alice",
      "alice ",
      " alice",
      "al_ce",
      "al%",
      "a%",
      "%%",
      "alice'",
      "o''brien",
      "back\\\\slash",
      "tab\\there",
      "line\r\nbreak",
      "ünïcödé",
      "ALİCE",
      "\t",
      "",
      long_text("a", 4096),
      long_text("'%_;\\\x01 ", 4096),
  };
  return names;
}

// Networks with hostile names and addresses, and a user who has them all.
struct HostileNetwork {
  // Without a name, the network can only be chosen by its address.
  std::optional<std::string> name;
  std::string addr;
};
// Order matters: entry i becomes the user's network at position i + 1, and the last test takes
// entry 1 to be "semi;colon". The final two have no name, so they are matched by address, one of
// them holding control characters.
const std::vector<HostileNetwork>& hostile_networks() {
  static const std::vector<HostileNetwork> nets = {
      {"o'net", "irc://quote"},         {"semi;colon", "irc://semi"},  {"%", "irc://percent"},
      {"_", "irc://underscore"},        {"back\\slash", "irc://bs"},   {" lead", "irc://lead"},
      {"Case", "irc://case"},           {"line\nname", "irc://lf"},    {"-- x", "irc://comment"},
      {std::nullopt, "irc://%_;'\"\\"}, {std::nullopt, "ctl\x01\x7f"},
  };
  return nets;
}
// Near misses for both names and addresses: the address here has its backslash doubled, and
// "ctl\x01" is a proper prefix of a real address. The empty string must also match nothing, which
// shows that a network with a NULL name is not treated as having an empty one.
const std::vector<std::string>& absent_networks() {
  static const std::vector<std::string> names = {
      "case",
      "%%",
      "o''net",
      "_ ",
      " lead ",
      "lead",
      "",
      "semi",
      "line\r\nname",
      "irc://%_;'\"\\\\",
      "ctl\x01",
      long_text("%", 4096),
  };
  return names;
}

test::SeedUser network_user() {
  test::SeedUser u = test::standard_user("netuser");
  std::vector<test::SeedNetwork> nets;
  for (std::size_t i = 0; i < hostile_networks().size(); ++i) {
    // Copies a standard network in rotation, so each hostile one keeps a full set of child rows
    // and only its name and address differ. The user's own list serves as the template and must
    // not be replaced until the loop is done.
    test::SeedNetwork n = u.networks.at(i % u.networks.size());
    n.name = hostile_networks()[i].name;
    n.addr = hostile_networks()[i].addr;
    nets.push_back(std::move(n));
  }
  u.networks = std::move(nets);
  return u;
}

// Returning a set makes the comparison independent of the order in which the server gives the
// rows.
std::set<std::string> usernames(std::string_view db) {
  std::set<std::string> out;
  for (const auto& r : cluster().rows(db, R"(SELECT username FROM "User")")) out.insert(*r[0]);
  return out;
}

TEST(HostileNames, ForwardMovesExactlyTheNamedUser) {
  const test::ScratchDatabase source_db, target_db;
  std::vector<test::SeedUser> users;
  for (const auto& n : present_names()) users.push_back(test::standard_user(n));
  test::seed(cluster(), source_db, users);
  std::map<std::string, std::string> before;
  // Taken before any move, because a move deletes the user from the source and leaves nothing
  // there to compare with.
  for (const auto& n : present_names()) before[n] = test::snapshot_user(cluster(), source_db, n);

  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  // The names still expected in the source. Comparing the whole set after each move catches a
  // second user moved along with the named one, as well as the named one staying behind.
  std::set<std::string> left(present_names().begin(), present_names().end());
  for (const auto& name : present_names()) {
    SCOPED_TRACE(::testing::PrintToString(name));
    // Two results are nested here: the outer one is empty if the call did not finish within the
    // deadline, the inner one holds the migration's own success or error. The outer must be
    // checked first.
    const auto r = test::run_within(migrate_user(sc, tc, name));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << describe(r->error());
    left.erase(name);
    EXPECT_EQ(usernames(source_db), left);
    EXPECT_EQ(test::snapshot_user(cluster(), target_db, name), before[name]);
  }
  // A second pass over all users, since a later move could have altered one that was right when it
  // was checked in the loop.
  for (const auto& n : present_names()) EXPECT_EQ(test::snapshot_user(cluster(), target_db, n), before[n]);
  EXPECT_EQ(test::count(cluster(), source_db, R"(SELECT count(*) FROM "Network")"), 0);
}

TEST(HostileNames, NamesThatMatchNoUserMoveNothing) {
  const test::ScratchDatabase source_db, target_db;
  std::vector<test::SeedUser> users;
  for (const auto& n : present_names()) users.push_back(test::standard_user(n));
  test::seed(cluster(), source_db, users);
  const std::string src = test::snapshot_database(cluster(), source_db);
  const std::string dst = test::snapshot_database(cluster(), target_db);

  pg::Connection sc = test::connect(source_db);
  pg::Connection tc = test::connect(target_db);
  for (const auto& name : absent_names()) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const auto forward = test::run_within(migrate_user(sc, tc, name));
    ASSERT_TRUE(forward.has_value());
    ASSERT_FALSE(*forward);
    EXPECT_EQ(forward->error(), MigrateError(UserNotFound{name}));
    // The missing user must be reported whatever the network argument is, so the user is looked up
    // before the network.
    const auto reverse = test::run_within(reverse_migrate_user(sc, tc, name, "oftc"));
    ASSERT_TRUE(reverse.has_value());
    ASSERT_FALSE(*reverse);
    EXPECT_EQ(reverse->error(), MigrateError(UserNotFound{name}));
    // Removing a user who is not there counts as success, unlike the two migrations, and must
    // leave the target as it was.
    const auto removed = test::run_within(remove_user(tc, name));
    ASSERT_TRUE(removed.has_value() && *removed);
  }
  EXPECT_EQ(test::snapshot_database(cluster(), source_db), src);
  EXPECT_EQ(test::snapshot_database(cluster(), target_db), dst);
}

TEST(HostileNames, KeepNetworkMatchesByteForByte) {
  const test::ScratchDatabase source_db;
  const test::SeedUser users[] = {network_user(), test::standard_user("bystander")};
  test::seed(cluster(), source_db, users);
  const std::string src = test::snapshot_database(cluster(), source_db);

  for (std::size_t i = 0; i < hostile_networks().size(); ++i) {
    const HostileNetwork& net = hostile_networks()[i];
    // The same choice a caller has to make: the name if there is one, otherwise the address.
    const std::string keep = net.name.value_or(net.addr);
    SCOPED_TRACE(::testing::PrintToString(keep));
    const test::ScratchDatabase copy = test::ScratchDatabase::copy_of(source_db);
    const test::ScratchDatabase target_db;
    // Read before the move, which takes the user out of the copy. Positions count from 1, hence i
    // + 1; the kept network is the only one in the target, so it is compared there at position 1.
    const std::string expected =
        test::snapshot_user_network(cluster(), copy, "netuser", static_cast<int>(i) + 1);
    pg::Connection sc = test::connect(copy);
    pg::Connection tc = test::connect(target_db);
    const auto r = test::run_within(reverse_migrate_user(sc, tc, "netuser", keep));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r) << describe(r->error());
    EXPECT_EQ(test::snapshot_user_network(cluster(), target_db, "netuser", 1), expected);
    EXPECT_EQ(test::count(cluster(), target_db, R"(SELECT count(*) FROM "Network")"), 1);
  }

  // The moves above ran on copies, so this database still holds everything and can serve all the
  // failing lookups in turn.
  pg::Connection sc = test::connect(source_db);
  for (const auto& keep : absent_networks()) {
    SCOPED_TRACE(::testing::PrintToString(keep));
    // A new target for each value, because a failed lookup leaves the user's row behind and the
    // next attempt would meet it.
    const test::ScratchDatabase target_db;
    pg::Connection tc = test::connect(target_db);
    const auto r = test::run_within(reverse_migrate_user(sc, tc, "netuser", keep));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), MigrateError(NetworkNotFound{keep}));
    EXPECT_EQ(test::snapshot_database(cluster(), source_db), src);
    // The library inserts the user before it finds that the network is missing, and does not undo
    // that itself. Rolling back is up to the caller, which is why the same case through the
    // program expects both databases unchanged.
    EXPECT_EQ(usernames(target_db), std::set<std::string>{"netuser"});
    EXPECT_EQ(test::count(cluster(), target_db, R"(SELECT count(*) FROM "Network")"), 0);
  }
}

}  // namespace
}  // namespace brindle::migrate

namespace brindle::test {
namespace {

using migrate::absent_names;
using migrate::present_names;
using nlohmann::json;

// Everything the program wrote to stderr is whole "brindle: " lines, with no
// raw control byte that could steer a terminal.
void expect_clean_stderr(const std::string& err) {
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    // A fatal assertion returns from this helper only, not from the calling test. It also keeps
    // the loop from stepping on from npos when the last line has no newline.
    ASSERT_NE(end, std::string::npos) << "unterminated line: " << err.substr(start);
    EXPECT_TRUE(std::string_view(err).substr(start).starts_with("brindle: "))
        << err.substr(start, end - start);
    start = end + 1;
  }
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative and
  // fail the range check. So 0xc3 passes, while an escape byte (0x1b), a tab or a carriage return
  // fails.
  for (unsigned char ch : err)
    EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch != 0x7f)) << "raw byte " << int(ch);
}

class HostileNamesCli : public CliTest {};

TEST_F(HostileNamesCli, TheProgramMovesTheNamedUserOrNothing) {
  std::vector<SeedUser> users;
  for (const auto& n : present_names()) users.push_back(standard_user(n));
  seed(c, src, users);
  std::map<std::string, std::string> before;
  for (const auto& n : present_names()) before[n] = snapshot_user(c, src, n);

  // The absent names go first, while every user is still in the source and a loose match would
  // have something to hit. After the second loop the source has no users left.
  for (const auto& name : absent_names()) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string databases = both_databases();
    // The "--" ends the options, so a name that starts with dashes, such as "-- comment", is read
    // as a username.
    const auto r = brindle({"migrate", source(), target(), "--json", "--", name});
    EXPECT_EQ(r.exit_code, 3);
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc["results"].size(), 1u);
    // Parsing undoes the JSON escapes, so this compares the name byte for byte, control characters
    // included.
    EXPECT_EQ(doc["results"][0]["username"].get<std::string>(), name);
    EXPECT_EQ(doc["results"][0]["state"], "unchanged");
    expect_clean_stderr(r.err);
    EXPECT_EQ(both_databases(), databases);
  }

  std::set<std::string> left(present_names().begin(), present_names().end());
  for (const auto& name : present_names()) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const auto r = brindle({"migrate", source(), target(), "--json", "--", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["results"][0]["username"].get<std::string>(), name);
    EXPECT_EQ(doc["results"][0]["verified"], true);
    left.erase(name);
    std::set<std::string> remaining;
    for (const auto& row : c.rows(src, R"(SELECT username FROM "User")")) remaining.insert(*row[0]);
    EXPECT_EQ(remaining, left);
    EXPECT_EQ(snapshot_user(c, dst, name), before[name]);
  }
}

// The same names from a --users-from file, in one batch: every name a line
// can hold (no line break; no CR at the end, which the file format strips).
TEST_F(HostileNamesCli, ABatchFromAFileMovesEachNamedUser) {
  std::vector<std::string> names;
  // Drops two names, "line\nbreak" and "cr\r". The name made only of blanks stays in, so a reader
  // that trimmed or skipped blank lines would fail here.
  for (const auto& n : present_names())
    if (n.find('\n') == std::string::npos && !n.ends_with('\r')) names.push_back(n);
  std::vector<SeedUser> users;
  for (const auto& n : names) users.push_back(standard_user(n));
  seed(c, src, users);
  std::map<std::string, std::string> before;
  for (const auto& n : names) before[n] = snapshot_user(c, src, n);

  const std::string file = c.socket_dir() + "/hostile-users-" + src;
  {
    // Binary mode writes the bytes as they are, and the enclosing block closes the file, flushing
    // it before the program reads it.
    std::ofstream f(file, std::ios::binary);
    for (const auto& n : names) f << n << "\n";
  }
  const auto r = brindle({"migrate", source(), target(), "--jobs", "4", "--json", "--users-from", file});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json doc = json::parse(r.out);
  // Must be fatal, since the loop below indexes the results by position.
  ASSERT_EQ(doc["results"].size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(names[i]));
    // Results are expected in the order of the file, even though four jobs may finish in another
    // order.
    EXPECT_EQ(doc["results"][i]["username"].get<std::string>(), names[i]);
    EXPECT_EQ(snapshot_user(c, dst, names[i]), before[names[i]]);
  }
  EXPECT_EQ(count(c, src, R"(SELECT count(*) FROM "User")"), 0);
}

TEST_F(HostileNamesCli, KeepNetworkThroughTheProgram) {
  const SeedUser users[] = {migrate::network_user(), standard_user("bystander")};
  seed(c, src, users);
  const std::string before = both_databases();
  for (const auto& keep : migrate::absent_networks()) {
    SCOPED_TRACE(::testing::PrintToString(keep));
    const auto r =
        brindle({"reverse-migrate", source(), target(), "--json", "--keep-network", keep, "netuser"});
    // A missing network has its own exit code, apart from the 3 given for a missing user.
    EXPECT_EQ(r.exit_code, 4);
    expect_clean_stderr(r.err);
    // The program rolls back the user row that the library had already inserted, so one pair of
    // databases can serve every value in the loop.
    EXPECT_EQ(both_databases(), before);
  }
  // Dereferencing is valid only because entry 1 has a name. Its index 1 corresponds to position 2
  // in the snapshot below, which is read before the move removes the user from the source.
  const std::string keep = *migrate::hostile_networks().at(1).name;  // "semi;colon"
  const std::string expected = snapshot_user_network(c, src, "netuser", 2);
  const auto r = brindle({"reverse-migrate", source(), target(), "--keep-network", keep, "netuser"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(snapshot_user_network(c, dst, "netuser", 1), expected);
}

}  // namespace
}  // namespace brindle::test
