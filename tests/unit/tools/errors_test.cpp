// The advice of a session refused for code another role owns: the layer says
// what it found, and the front end how its users proceed anyway.
#include "report/errors.hpp"

#include "move/trust_check.hpp"

#include <gtest/gtest.h>

namespace brindle::cli {
namespace {

// The refusal is worded for two Database values that differ in trust_option alone, then an
// ordinary connection error is worded for the one that still has its option. The way to proceed is
// appended inside the hint, after a semicolon, when the error is this refusal and the option is
// set; otherwise the error's own hint stands as it is.
TEST(ConnectErrorText, ARefusalForTheDatabasesObjectsNamesTheFrontEndsWayToTrustThem) {
  const pg::Error refusal = move::untrusted_objects_error({{"function public.f()", "mallory"}});
  const pg::Error other(pg::ErrorKind::connection,
                        pg::ErrorFields{.message = "could not connect", .hint = "connect as that owner"});
  // Both classifications are asserted first because the wording below depends on them; the second
  // error has a hint that starts like the refusal's, so the hint's words cannot be what tells the
  // two apart.
  ASSERT_TRUE(move::refused_untrusted_objects(refusal));
  ASSERT_FALSE(move::refused_untrusted_objects(other));
  const std::string found =
      "connection error: refusing this session: the database holds code that neither the connected role nor "
      "a "
      "superuser owns, which would run with this session's privileges: function public.f() owned by mallory";
  Database program = make_database("source", "dbname=x");
  Database service = make_database("source", "dbname=x");
  // An emptied option is how a front end says that it has no such switch to offer.
  service.trust_option.clear();
  const struct {
    const char* what;
    const pg::Error& error;
    const Database& db;
    std::string text;
  } cases[] = {
      {"the program", refusal, program,
       found + " (hint: connect as that owner, or have them removed; --trust-database-objects proceeds "
               "anyway, for "
               "an operator who knows them)"},
      {"a front end without a way", refusal, service,
       found + " (hint: connect as that owner, or have them removed)"},
      {"another error", other, program, "connection error: could not connect (hint: connect as that owner)"},
  };
  for (const auto& k : cases) EXPECT_EQ(connect_error_text(k.error, k.db), k.text) << k.what;
}

}  // namespace
}  // namespace brindle::cli
