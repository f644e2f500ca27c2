// Usernames from --users-from files: one per line, byte for byte.
#include "tools/users_list.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brindle::cli {
namespace {

// A file holding `content`, removed at the end of the scope.
class TempFile {
 public:
  // The name is a writable array because mkstemp replaces its six X's in place, so path_ takes it
  // only afterwards. The checks are EXPECTs, which record a failure but do not leave the
  // constructor.
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/brindle-users-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    // Writing by size rather than as a C string lets the case with a NUL byte put all four of its
    // bytes in the file.
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `name` is printed only when a case fails. `content` is a std::string so that it can hold a NUL
// byte.
struct ListCase {
  const char* name;
  std::string content;
  std::vector<std::string> usernames;
};

TEST(ReadUsernames, OnePerLineByteForByte) {
  const ListCase cases[] = {
      {"empty file", "", {}},
      {"one without a final newline", "alice", {"alice"}},
      {"LF and CRLF endings dropped", "alice\r\nbob\ncarol\r\n", {"alice", "bob", "carol"}},
      {"empty lines skipped", "\n\nalice\n\r\n\nbob\n", {"alice", "bob"}},
      {"spaces and tabs kept", " alice\t\nbob \n", {" alice\t", "bob "}},
      {"only the last CR of a line dropped", "alice\r\r\n", {"alice\r"}},
      {"quotes, backslashes and non-UTF-8 bytes kept",
       "o'neil\n\"x\\y\"\n\xff\xfe\n",
       {"o'neil", "\"x\\y\"", "\xff\xfe"}},
      {"a NUL byte inside a name kept", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"a leading UTF-8 byte order mark dropped",
       "\xef\xbb\xbf"
       "alice\nbob\n",
       {"alice", "bob"}},
      {"a byte order mark alone is an empty file", "\xef\xbb\xbf", {}},
      {"lines starting with # are comments", "# staff\nalice\n #x\n#bob\n", {"alice", " #x"}},
      {"a byte order mark after the start kept",
       "alice\n\xef\xbb\xbf"
       "bob\n",
       {"alice",
        "\xef\xbb\xbf"
        "bob"}},
  };
  // Each case gets a fresh file. A failed read ends the test with ASSERT, since *names may not be
  // dereferenced without a value.
  for (const auto& c : cases) {
    TempFile file(c.content);
    auto names = read_usernames(file.path());
    ASSERT_TRUE(names.has_value()) << c.name << ": " << names.error();
    EXPECT_EQ(*names, c.usernames) << c.name;
  }
}

TEST(ReadUsernames, GivesEachNamesLine) {
  TempFile file("\xef\xbb\xbf# users\nalice\n\n#\nbob\r\n");
  std::vector<int> lines;
  auto names = read_usernames(file.path(), &lines);
  ASSERT_TRUE(names.has_value()) << names.error();
  EXPECT_EQ(*names, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(lines, (std::vector<int>{2, 5}));
}

TEST(ReadUsernames, AMissingFileIsAnErrorNamingIt) {
  // The path holds double quotes so that the expected message also shows them escaped with a
  // backslash.
  auto names = read_usernames("/nonexistent/brindle \"users\"");
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error(), "cannot read \"/nonexistent/brindle \\\"users\\\"\": No such file or directory");
}

// `error` is the whole message, compared exactly.
struct DistinctCase {
  const char* name;
  std::vector<std::string> usernames;
  std::string error;  // "" when distinct
};

// The user named is the one whose second appearance comes first: in bob, carol, carol, bob, carol
// repeats at index 2 and bob only at index 3.
TEST(CheckDistinct, NamesTheFirstRepeatedUser) {
  const DistinctCase cases[] = {
      {"none", {}, ""},
      {"distinct", {"alice", "bob"}, ""},
      {"case matters", {"alice", "Alice"}, ""},
      {"trailing space matters", {"alice", "alice "}, ""},
      {"repeated", {"alice", "bob", "alice"}, "user \"alice\" is given more than once"},
      {"first repeat named", {"bob", "carol", "carol", "bob"}, "user \"carol\" is given more than once"},
      {"control bytes escaped", {"a\nb", "a\nb"}, "user \"a\\x0ab\" is given more than once"},
  };
  for (const auto& c : cases) {
    auto r = check_distinct(c.usernames);
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
}

TEST(CheckDistinct, SaysWhereBothWereGiven) {
  // The second argument runs parallel to the names, one origin for each index. The message quotes
  // those of indexes 0 and 2, the two alices, and leaves out bob's.
  const std::vector<std::string> names = {"alice", "bob", "alice"};
  EXPECT_EQ(check_distinct(names, {"on the command line", "\"u.txt\" line 1", "\"u.txt\" line 4"}).error(),
            "user \"alice\" is given more than once (on the command line, \"u.txt\" line 4)");
}

}  // namespace
}  // namespace brindle::cli
