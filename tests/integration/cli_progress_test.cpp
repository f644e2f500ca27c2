// The progress line, as a person at a terminal sees it: brindle's stderr is a
// pseudo-terminal, its stdout a pipe, so the result lines can be checked to
// come through whole.
#include "cli_fixture.hpp"
#include "support/soju_full_schema.hpp"

#include <charconv>
#include <regex>

namespace brindle::test {
namespace {

constexpr std::string_view clear = "\r\x1b[K";  // how the progress line is erased before each drawing

// The progress lines drawn on `err`, in order. A line written over the
// progress line is followed by the progress line drawn again.
std::vector<std::string> drawn_lines(std::string_view err) {
  std::vector<std::string> lines;
  for (std::size_t at = err.find(clear); at != std::string_view::npos;) {
    const std::size_t start = at + clear.size();
    const std::size_t next = err.find(clear, start);
    std::string_view segment = err.substr(start, next == std::string_view::npos ? err.npos : next - start);
    if (const auto newline = segment.rfind('\n'); newline != std::string_view::npos)
      segment.remove_prefix(newline + 1);
    if (!segment.empty()) lines.emplace_back(segment);
    at = next;
  }
  return lines;
}

// Every "Name done/total" of a line: what was counted never passes what the
// inventory said.
void expect_counts_within_totals(const std::string& line) {
  static const std::regex pair(R"(([A-Za-z"() ]+?) (\d+)/(\d+)(?: rows)?)");
  for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m)
    EXPECT_LE(std::stoll((*m)[2]), std::stoll((*m)[3])) << (*m)[1] << " in " << line;
}

// On soju's full schema, so that the history is carried too.
class CliProgressTest : public CliTest {
 protected:
  std::string from = create_full_soju_database(c);
  std::string to = create_full_soju_database(c);

  std::string from_source() const { return "--source=" + conn(from); }
  std::string to_target() const { return "--target=" + conn(to); }

  static ProcessOptions on_terminal(unsigned short columns = 400) {
    ProcessOptions o;
    o.stderr_terminal = true;
    o.terminal_columns = columns;
    return o;
  }

  // alice with 3000 more channels on her first network, a device
  // certificate, and 5000 messages in two targets of her second network.
  void seed_large_alice(const std::string& db) {
    const Seeded alice = seed(c, db, standard_user("alice"));
    c.exec(db,
           "INSERT INTO \"Channel\" (network, name) SELECT $1::int, '#extra' || g FROM generate_series(1, "
           "3000) g",
           {std::to_string(alice.network_ids[0])});
    seed_device_certificates(c, db, alice.user_id,
                             {{"laptop", std::string(32, '\x5a'), "2024-01-02 03:04:05+00", "192.0.2.7"}});
    seed_bulk_history(c, db, alice.network_ids[1], {"#big", "#bigger"}, 2500);
  }
};

TEST_F(CliProgressTest, OneUserIsCountedPerTableUpToTheInventorysTotals) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> phases;  // as the line shows them, in order
  };
  const std::vector<std::string> all = {"copying", "history", "verifying", "committing"};
  const Case cases[] = {
      {"pipelined", {}, all},
      {"one statement at a time", {"--no-pipeline"}, all},
      // Nothing is left to commit at the end.
      {"without a transaction", {"--no-transaction"}, {"copying", "history", "verifying"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string source_db = create_full_soju_database(c);
    const std::string target_db = create_full_soju_database(c);
    seed_large_alice(source_db);
    std::vector<std::string> args = {"migrate", "--source=" + conn(source_db), "--target=" + conn(target_db)};
    args.insert(args.end(), k.flags.begin(), k.flags.end());
    args.push_back("alice");
    const auto r = brindle(args, on_terminal());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    // The result line on stdout, whole, and nothing of the progress line there.
    EXPECT_TRUE(r.out.starts_with("migrated \"alice\": 3 networks, 3012 channels,")) << r.out;
    EXPECT_NE(r.out.find("5000 messages; verified"), std::string::npos) << r.out;
    EXPECT_EQ(line_count(r.out), 1) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

    const auto lines = drawn_lines(r.err);
    ASSERT_GE(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines.front(), "\"alice\": reading what to move");
    // Each phase drawn as it begins, in the order the move goes through them.
    std::vector<std::string> phases;
    static const std::regex phase(R"(^"alice": ([a-z]+), )");
    for (const auto& line : lines) {
      EXPECT_TRUE(line.starts_with("\"alice\": ")) << line;
      expect_counts_within_totals(line);
      std::smatch p;
      if (std::regex_search(line, p, phase) && (phases.empty() || phases.back() != p[1]))
        phases.push_back(p[1]);
    }
    EXPECT_EQ(phases, k.phases) << r.err;
    // The last drawing: every table at its total, with the rate and the time
    // left once rows had been arriving for a second.
    const std::string& last = lines.back();
    static const std::regex complete(
        R"(^"alice": [a-z]+, (\d+)/(\d+) rows \(100%\)(, \d+ rows/s, 0 s left)?; )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(last, m, complete)) << last;
    EXPECT_EQ(m[1], m[2]) << last;
    for (const char* table : {"User 1/1", "Network 3/3", "Channel 3012/3012", "DeviceCertificate 1/1",
                              "MessageTarget 2/2", "Message 5000/5000"})
      EXPECT_NE(last.find(table), std::string::npos) << table << " in " << last;
    // Erased at the end: the terminal keeps the result line only.
    EXPECT_TRUE(r.err.ends_with(clear)) << r.err;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << r.err;
  }
}

TEST_F(CliProgressTest, ABatchAddsUsersAndRowsOfAllToItsLines) {
  seed(c, from, std::vector<SeedUser>{standard_user("alice"), standard_user("bob"), standard_user("carol")});
  const auto r =
      brindle({"migrate", from_source(), to_target(), "--jobs", "2", "alice", "nobody", "bob", "carol"},
              on_terminal());
  ASSERT_EQ(r.exit_code, 6) << r.err;

  // Each user's own line, whole: successes on stdout, the failure on stderr.
  for (const char* user : {"alice", "bob", "carol"})
    EXPECT_NE(r.out.find(std::string("migrated \"") + user + "\": 3 networks, 12 channels"),
              std::string::npos)
        << r.out;
  EXPECT_NE(without_done_in(r.out).find("summary: 4 users, 3 migrated, 1 failed (\"nobody\")\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(std::string(clear) + "brindle: \"nobody\": "), std::string::npos) << r.err;

  const auto lines = drawn_lines(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.front(), "[0/4] 0 done, 0 failed, 1 running; 0/0 rows; \"alice\"");
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("[")) << line;
    expect_counts_within_totals(line);
  }
  static const std::regex complete(R"(^\[4/4\] 3 done, 1 failed, 0 running; (\d+)/(\d+) rows \(100%\))"
                                   R"((, \d+ rows/s, 0 s left)?$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines.back(), m, complete)) << lines.back();
  EXPECT_EQ(m[1], m[2]) << lines.back();
  EXPECT_TRUE(r.err.ends_with(clear)) << r.err;
}

TEST_F(CliProgressTest, DrawnOnATerminalOnlyUnlessTheFlagsSayOtherwise) {
  seed(c, from, std::vector<SeedUser>{standard_user("alice"), standard_user("bob"), standard_user("carol")});

  const auto quiet =
      brindle({"migrate", from_source(), to_target(), "--no-progress", "alice"}, on_terminal());
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");

  const auto piped = brindle({"migrate", from_source(), to_target(), "bob"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  const auto forced = brindle({"migrate", from_source(), to_target(), "--progress", "carol"});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  const auto lines = drawn_lines(forced.err);
  ASSERT_FALSE(lines.empty()) << forced.err;
  EXPECT_TRUE(lines.back().starts_with("\"carol\": ")) << lines.back();
  EXPECT_EQ(forced.out.find('\x1b'), std::string::npos) << forced.out;

  const auto both = brindle({"migrate", from_source(), to_target(), "--progress", "--no-progress", "carol"});
  EXPECT_EQ(both.exit_code, 2) << both.err;
}

TEST_F(CliProgressTest, TheLineIsCutToTheTerminalsWidth) {
  seed_large_alice(from);
  const auto r = brindle({"migrate", from_source(), to_target(), "alice"}, on_terminal(40));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto lines = drawn_lines(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  for (const auto& line : lines) EXPECT_LT(line.size(), 40u) << line;
}

}  // namespace
}  // namespace brindle::test
