// Output: secrets scrubbed from every line, control bytes escaped, names quoted.
#include "captured_output.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brindle::cli {
namespace {

// One text and the result expected from it under a given list of secrets, which may be empty or
// hold secrets that contain one another.
struct ScrubCase {
  const char* name;
  std::vector<std::string> secrets;
  std::string text;
  std::string scrubbed;
};

// A secret is masked where it stands as a word. Letters, digits, an underscore, a hyphen or a byte
// above 0x7f beside it make it part of a longer name, so "soju" stays in "soju_user" and
// "soju-db". Another occurrence beside it does not: "abcdabcd" becomes two masks. Three bytes are
// too few to be masked at all.
TEST(OutputScrub, ReplacesEverySecretOfFourBytesOrMoreStandingAsAWord) {
  const ScrubCase cases[] = {
      {"no secrets", {}, "password=hunter2", "password=hunter2"},
      {"every occurrence", {"hunter2"}, "hunter2 and hunter2", "**** and ****"},
      {"adjacent occurrences", {"abcd"}, "abcdabcd", "********"},
      {"longest first, so a secret containing another goes whole",
       {"pass", "password1"},
       "x password1 pass",
       "x **** ****"},
      {"shorter than four bytes: left in free text", {"abc"}, "abc abcd", "abc abcd"},
      {"several secrets", {"s3cret-one", "s3cret-two"}, "s3cret-two/s3cret-one", "****/****"},
      {"quoted, or between punctuation",
       {"soju"},
       "\"soju\" (soju) =soju, soju.",
       "\"****\" (****) =****, ****."},
      {"part of a longer name: left",
       {"soju"},
       "user \"soju_user\" on soju-db, sojuX, 1soju, caf\xc3\xa9soju",
       "user \"soju_user\" on soju-db, sojuX, 1soju, caf\xc3\xa9soju"},
      {"a word beside a name containing it", {"soju"}, "soju_user soju", "soju_user ****"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the secrets of one case from masking text in the next.
    test::CapturedOutput captured;
    captured.output().add_secrets(c.secrets);
    EXPECT_EQ(captured.output().scrub(c.text), c.scrubbed) << c.name;
  }
}

TEST(OutputScrub, PgpasswordIsASecretFromTheStart) {
  ::setenv("PGPASSWORD", "from-the-environment", 1);
  // The variable is set just before the output is constructed and unset right after, so the mask
  // expected below proves that the value was taken at construction. Unsetting it also keeps it
  // from the tests that follow.
  test::CapturedOutput captured;
  ::unsetenv("PGPASSWORD");
  captured.output().error("connecting with from-the-environment failed");
  EXPECT_EQ(captured.err(), "brindle: connecting with **** failed\n");
}

struct LineCase {
  const char* name;
  std::string line;
  std::string shown;
};

// A tab turns into one space; other control bytes and 0x7f become \x and two lower-case hex
// digits, so a newline is shown as \x0a and cannot start a second line. Bytes above 0x7f pass, as
// they may belong to UTF-8 text.
TEST(OutputLines, EscapeControlBytesAndScrubBeforeWriting) {
  const LineCase cases[] = {
      {"plain", "migrated \"alice\"", "migrated \"alice\""},
      {"tab becomes a space", "a\tb", "a b"},
      {"newline and carriage return escaped", "a\nb\rc", "a\\x0ab\\x0dc"},
      {"escape sequence defused", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"delete escaped", std::string("x\x7fy"), "x\\x7fy"},
      {"bytes above 0x7f pass through", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"secret scrubbed", "pw=topsecret", "pw=****"},
  };
  for (const auto& c : cases) {
    test::CapturedOutput captured;
    captured.output().add_secrets({"topsecret"});
    // The same line goes to both streams: the treatment is equal, and the program's name is put
    // before the error line alone.
    captured.output().result(c.line);
    captured.output().error(c.line);
    EXPECT_EQ(captured.out(), c.shown + "\n") << c.name;
    EXPECT_EQ(captured.err(), "brindle: " + c.shown + "\n") << c.name;
  }
}

TEST(OutputLines, ProgressIsNotDrawnWhenStderrIsNoTerminal) {
  test::CapturedOutput captured;
  // The capture's stderr is no terminal, so both calls below must leave it empty, including the
  // end, which has no drawn line to finish.
  EXPECT_FALSE(captured.output().shows_progress());
  captured.output().progress("[1/2] 1 done");
  captured.output().end_progress();
  EXPECT_EQ(captured.err(), "");
}

TEST(OutputJson, InvalidUtf8BecomesTheReplacementCharacter) {
  test::CapturedOutput captured;
  // The literal is split because "b" is a hex digit and would be read as part of the \xff escape.
  // Such a byte makes nlohmann's dump throw by default; here it must come out as U+FFFD, the bytes
  // ef bf bd.
  captured.output().json({{"name", std::string("a\xff"
                                               "b")}});
  EXPECT_EQ(captured.out(),
            "{\n  \"name\": \"a\xef\xbf\xbd"
            "b\"\n}\n");
}

// The name is a std::string, not a C string, because one case holds a NUL byte and needs its
// length given: 3 + 1 + 4 = 8.
struct QuoteCase {
  std::string name;
  std::string quoted;
};

// Quotes and backslashes get a backslash, so the end of a name can be told from a quote inside it.
// An invalid sequence is escaped byte by byte: the surrogate ed a0 80 gives three escapes, and a
// lead byte cut off at the end gives one.
TEST(QuoteName, QuotesAndEscapes) {
  const QuoteCase cases[] = {
      {"alice", "\"alice\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\x0abreak\""},
      {std::string("nul\0byte", 8), "\"nul\\x00byte\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xf0\x9f\x90\x95 dog", "\"\xf0\x9f\x90\x95 dog\""},
      // Bytes of no UTF-8 character are escaped as control bytes are.
      {"bad\xff", "\"bad\\xff\""},
      {"cut\xc3", "\"cut\\xc3\""},
      {"overlong\xc0\xaf", "\"overlong\\xc0\\xaf\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\xed\\xa0\\x80\""},
      {"stray\x80x", "\"stray\\x80x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_name(c.name), c.quoted) << c.name;
}

}  // namespace
}  // namespace brindle::cli
