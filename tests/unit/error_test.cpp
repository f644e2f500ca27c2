// How errors describe themselves: one line, and no row values from the server.
#include <brindle/pg.hpp>

#include <gtest/gtest.h>

#include <string>

namespace brindle::pg {
namespace {

TEST(ErrorDescribe, WithholdsDetailsThatQuoteRowValues) {
  const struct {
    const char* name;
    ErrorFields fields;
    bool shown;  // whether the detail appears in the description
  } cases[] = {
      {"unique",
       {.sqlstate = "23505", .message = "duplicate key", .detail = "Key (pass)=(s3cret) already exists."},
       false},
      {"foreign_key",
       {.sqlstate = "23503", .message = "fk", .detail = "Key (user)=(s3cret) is not present."},
       false},
      {"not_null",
       {.sqlstate = "23502", .message = "null", .detail = "Failing row contains (1, s3cret, null)."},
       false},
      {"check", {.sqlstate = "23514", .message = "check", .detail = "Failing row contains (s3cret)."}, false},
      {"exclusion", {.sqlstate = "23P01", .message = "excl", .detail = "Key (k)=(s3cret) conflicts."}, false},
      {"failing_row_other_state",
       {.sqlstate = "22001", .message = "x", .detail = "Failing row contains (s3cret)."},
       false},
      {"other_detail", {.sqlstate = "P0001", .message = "boom", .detail = "s3cret is fine here"}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Error e(ErrorKind::server, k.fields);
    const std::string d = e.describe();
    EXPECT_EQ(d.find("s3cret") != std::string::npos, k.shown) << d;
    if (!k.shown) {
      EXPECT_NE(d.find("(detail: (the failing row's values are not shown))"), std::string::npos) << d;
    }
    // The fields still carry the whole detail for callers that want it.
    EXPECT_EQ(e.detail(), k.fields.detail);
  }
}

TEST(ErrorDescribe, IsOneLineWithKindStateAndParts) {
  const Error e(ErrorKind::server, ErrorFields{.sqlstate = "23505",
                                               .message = "duplicate\nkey",
                                               .hint = "try\r\nagain",
                                               .constraint = "users_name_key"});
  EXPECT_EQ(e.describe(),
            "server error 23505: duplicate key (hint: try  again) (constraint: users_name_key)");
  // No detail at all: nothing withheld, nothing said.
  EXPECT_EQ(Error(ErrorKind::connection, "gone").describe(), "connection error: gone");
}

}  // namespace
}  // namespace brindle::pg
