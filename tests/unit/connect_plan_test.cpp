// How connecting is planned: the timeout read as libpq reads it, one attempt
// per host of a list, and refusals' SQLSTATEs taken from libpq's messages.
#include "pg/connect_plan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brindle::pg::detail {
namespace {

using namespace std::chrono_literals;

// Empty, zero and negative texts mean no limit, which is nullopt here. libpq raises a limit of 1
// second to 2, hence 2s for "1". Blanks around the number are allowed, but a unit or a fraction is
// not.
TEST(ConnectPlan, TimeoutTexts) {
  const struct {
    const char* text;
    bool valid;
    std::optional<std::chrono::milliseconds> timeout;
  } cases[] = {
      {"", true, std::nullopt}, {"0", true, std::nullopt}, {"-4", true, std::nullopt},
      {"1", true, 2s},          {"2", true, 2s},           {" 10 ", true, 10s},
      {"abc", false, {}},       {"5s", false, {}},         {"1.5", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_connect_timeout(c.text);
    ASSERT_EQ(t.has_value(), c.valid);
    // The timeout in a refused row is only a filler, and a failed parse has no value to read.
    if (c.valid) {
      EXPECT_EQ(*t, c.timeout);
    }
  }
}

// keywords and values are parallel arrays matched by index. The marker tells a keyword that is
// missing from one that is set to an empty string.
std::string value_of(const ConnectAttempt& a, std::string_view keyword) {
  for (std::size_t i = 0; i < a.keywords.size(); ++i)
    if (a.keywords[i] == keyword) return a.values[i];
  return "<absent>";
}

// With one host or none, the single attempt holds no keywords and the conninfo is used as it
// stands. With a list, each attempt gets its own host or address, and a lone port such as 7
// applies to all hosts.
TEST(ConnectPlan, OneAttemptPerHost) {
  const struct {
    const char* conninfo;
    std::vector<std::vector<std::string>> attempts;  // host, hostaddr, port of each; empty: as given
  } cases[] = {
      {"host=a port=1 dbname=d", {{}}},
      {"dbname=d", {{}}},
      {"host=a,b port=1,2 dbname=d", {{"a", "<absent>", "1"}, {"b", "<absent>", "2"}}},
      {"host=a,b port=7 dbname=d", {{"a", "<absent>", "7"}, {"b", "<absent>", "7"}}},
      {"hostaddr=10.0.0.1,10.0.0.2 dbname=d",
       {{"<absent>", "10.0.0.1", "<absent>"}, {"<absent>", "10.0.0.2", "<absent>"}}},
      {"postgresql://a:1,b:2/d", {{"a", "<absent>", "1"}, {"b", "<absent>", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    auto plan = plan_connect(c.conninfo, 5s);
    ASSERT_TRUE(plan.has_value()) << plan.error().describe();
    // A wrong count must end the test here, because the loop indexes plan->attempts by the
    // expected size.
    ASSERT_EQ(plan->attempts.size(), c.attempts.size());
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const ConnectAttempt& a = plan->attempts[i];
      if (c.attempts[i].empty()) {
        EXPECT_TRUE(a.keywords.empty());
        continue;
      }
      EXPECT_EQ(value_of(a, "host"), c.attempts[i][0]);
      EXPECT_EQ(value_of(a, "hostaddr"), c.attempts[i][1]);
      EXPECT_EQ(value_of(a, "port"), c.attempts[i][2]);
      EXPECT_EQ(value_of(a, "dbname"), "d");  // everything else carried over
    }
    EXPECT_EQ(plan->timeout, 5s);
  }
}

// The inputs are three hosts with two ports, two hosts with one address, an unclosed quote, and a
// timeout that is no number. Each carries a password that must not reach the error text.
TEST(ConnectPlan, MalformedListsAndStringsAreRefusedWithoutQuotingThem) {
  for (const char* conninfo :
       {"host=a,b,c port=1,2 password=pw-hidden", "host=a,b hostaddr=1.2.3.4 password=pw-hidden",
        "host='a password=pw-hidden", "connect_timeout=soon password=pw-hidden"}) {
    SCOPED_TRACE(conninfo);
    auto plan = plan_connect(conninfo, std::nullopt);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), ErrorKind::connection);
    EXPECT_EQ(plan.error().describe().find("pw-hidden"), std::string::npos);
  }
}

// The SQLSTATE is cut out of the middle of the message, the text before it stays, and the LOCATION
// line is dropped. Without a code the message comes back whole and severity stays empty, even when
// it begins with FATAL.
TEST(ConnectPlan, RefusalMessages) {
  const struct {
    std::string message;
    std::string sqlstate;
    std::string severity;
    std::string rest;
  } cases[] = {
      {"connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  53300: sorry, too many clients "
       "already\nLOCATION:  InitProcess, proc.c:363",
       "53300", "FATAL",
       "connection to server on socket \"/tmp/.s.PGSQL.5432\" failed: FATAL:  sorry, too many clients "
       "already"},
      {"FATAL:  57P03: the database system is starting up", "57P03", "FATAL",
       "FATAL:  the database system is starting up"},
      {"could not connect to server: Connection refused", "", "",
       "could not connect to server: Connection refused"},
      {"FATAL:  no code here", "", "", "FATAL:  no code here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ErrorFields f = connect_error_fields(c.message);
    EXPECT_EQ(f.sqlstate, c.sqlstate);
    EXPECT_EQ(f.severity, c.severity);
    EXPECT_EQ(f.message, c.rest);
  }
}

}  // namespace
}  // namespace brindle::pg::detail
