// Connection strings as shown: rebuilt from libpq's parse, passwords masked.
#include "tools/conninfo.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace brindle::cli {
namespace {

struct MaskCase {
  const char* name;
  std::string conninfo;
  std::string shown;
};

TEST(Masked, RebuildsTheStringWithPasswordsHidden) {
  const MaskCase cases[] = {
      {"keywords, password masked", "host=db.example dbname=soju user=alice password=hunter2",
       "user=alice password=**** dbname=soju host=db.example"},
      {"sslpassword masked too", "dbname=soju sslpassword=keypass", "dbname=soju sslpassword=****"},
      {"URI shown as keywords, percent-decoded password masked", "postgresql://alice:hun%20ter2@db.example:5433/soju",
       "user=alice password=**** dbname=soju host=db.example port=5433"},
      {"values needing quotes are quoted", "dbname='my db' application_name='it\\'s' user='a\\\\b'",
       "user='a\\\\b' dbname='my db' application_name='it\\'s'"},
      {"an empty string is libpq's defaults", "", "(libpq defaults)"},
      {"an unparsable string is not shown", "host='unterminated password=hunter2",
       "(a connection string that is not valid)"},
      {"an unknown keyword is not shown", "dbname=soju pasword=hunter2", "(a connection string that is not valid)"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked(c.conninfo), c.shown) << c.name;
}

struct SecretsCase {
  const char* name;
  std::string conninfo;
  std::vector<std::string> secrets;
};

TEST(SecretsOf, AreThePasswordsAsLibpqReadsThem) {
  const SecretsCase cases[] = {
      {"none", "host=db.example dbname=soju", {}},
      {"password", "dbname=soju password=hunter2", {"hunter2"}},
      {"quoted password", "password='two words' dbname=soju", {"two words"}},
      {"both kinds", "password=hunter2 sslpassword=keypass", {"hunter2", "keypass"}},
      {"URI, percent-decoded", "postgresql://alice:p%40ss%2Fword@db.example/soju", {"p@ss/word"}},
      {"unparsable", "password='unterminated", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets_of(c.conninfo), c.secrets) << c.name;
}

TEST(OptionOrEnv, TheOptionThenANonEmptyVariable) {
  ::unsetenv("BRINDLE_TEST_CONNINFO");
  EXPECT_EQ(option_or_env(std::nullopt, "BRINDLE_TEST_CONNINFO"), std::nullopt);
  ::setenv("BRINDLE_TEST_CONNINFO", "", 1);
  EXPECT_EQ(option_or_env(std::nullopt, "BRINDLE_TEST_CONNINFO"), std::nullopt);
  ::setenv("BRINDLE_TEST_CONNINFO", "dbname=env", 1);
  EXPECT_EQ(option_or_env(std::nullopt, "BRINDLE_TEST_CONNINFO"), "dbname=env");
  EXPECT_EQ(option_or_env(std::string("dbname=given"), "BRINDLE_TEST_CONNINFO"), "dbname=given");
  EXPECT_EQ(option_or_env(std::string(""), "BRINDLE_TEST_CONNINFO"), "");
  ::unsetenv("BRINDLE_TEST_CONNINFO");
}

TEST(MakeDatabase, KeepsTheStringForLibpqAndShowsItMasked) {
  const Database db = make_database("source", "dbname=soju password=hunter2");
  EXPECT_EQ(db.role, "source");
  EXPECT_EQ(db.conninfo, "dbname=soju password=hunter2");
  EXPECT_EQ(db.display, "password=**** dbname=soju");
}

}  // namespace
}  // namespace brindle::cli
