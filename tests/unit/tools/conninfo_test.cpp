// Connection strings as shown: rebuilt from libpq's parse, passwords masked.
#include "report/conninfo.hpp"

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
      {"URI shown as keywords, percent-decoded password masked",
       "postgresql://alice:hun%20ter2@db.example:5433/soju",
       "user=alice password=**** dbname=soju host=db.example port=5433"},
      {"values needing quotes are quoted", "dbname='my db' application_name='it\\'s' user='a\\\\b'",
       "user='a\\\\b' dbname='my db' application_name='it\\'s'"},
      {"a password after an empty value is that value, and hidden", "dbname=soju host= password=hunter2",
       "dbname=soju host=****"},
      {"an empty string is libpq's defaults", "", "(libpq defaults)"},
      {"an unparsable string is not shown", "host='unterminated password=hunter2",
       "(a connection string that is not valid)"},
      {"an unknown keyword is not shown", "dbname=soju pasword=hunter2",
       "(a connection string that is not valid)"},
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
      {"a password after an empty value", "host= password=hunter2", {"password=hunter2"}},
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

TEST(MakeDatabase, KeepsTheStringAsGivenAndShowsItMasked) {
  const Database db = make_database("source", "dbname=soju password=hunter2 host=");
  EXPECT_EQ(db.role, "source");
  EXPECT_EQ(db.conninfo, "dbname=soju password=hunter2 host=");
  EXPECT_EQ(db.display, "password=**** dbname=soju");
  EXPECT_EQ(db.options_lock_timeout, std::nullopt);
}

TEST(ConnectionDefaults, AskForUtf8UnlessTheEnvironmentChoosesAndNameTheProgram) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  ::unsetenv("PGCLIENTENCODING");
  EXPECT_EQ(connection_defaults(),
            (Pairs{{"client_encoding", "UTF8"}, {"fallback_application_name", "brindle"}}));
  ::setenv("PGCLIENTENCODING", "LATIN1", 1);
  EXPECT_EQ(connection_defaults(), (Pairs{{"fallback_application_name", "brindle"}}));
  ::unsetenv("PGCLIENTENCODING");
}

TEST(LockTimeoutInOptions, ReadsTheServersSpellingsFromTheStringOrElsePgoptions) {
  struct Case {
    const char* conninfo;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"dbname=soju", std::nullopt},
      {"dbname=soju options='-c lock_timeout=5s'", "5s"},
      {"dbname=soju options='-clock_timeout=5s -c statement_timeout=0'", "5s"},
      {"dbname=soju options='--lock-timeout=7s'", "7s"},
      {"dbname=soju options='-c lock_timeout=1s -c lock_timeout=2s'", "2s"},
      {"dbname=soju options='-c search_path=a\\ b'", std::nullopt},
      {"postgresql:///soju?options=-c%20lock_timeout%3D9s", "9s"},
      {"dbname=soju options='-c statement_timeout=0'", std::nullopt},
  };
  ::unsetenv("PGOPTIONS");
  for (const auto& c : cases) EXPECT_EQ(lock_timeout_in_options(c.conninfo), c.found) << c.conninfo;
  ::setenv("PGOPTIONS", "-c lock_timeout=3s", 1);
  EXPECT_EQ(lock_timeout_in_options("dbname=soju"), "3s");
  EXPECT_EQ(lock_timeout_in_options("dbname=soju options='-c work_mem=64MB'"), std::nullopt);
  ::unsetenv("PGOPTIONS");
}

TEST(ConninfoProblem, IsLibpqsReasonWithoutAnyValue) {
  struct Case {
    const char* conninfo;
    std::optional<std::string> problem;
  };
  const Case cases[] = {
      {"host=db1 dbname=soju password=secr3t", std::nullopt},
      {"postgresql://u:secr3t@db1/soju", std::nullopt},
      {"", std::nullopt},
      {"hots=db1", "invalid connection option \"hots\""},
      {"host=db1 password='secr3t", "unterminated quoted string in connection info string"},
      {"host=db1 password secr3t", "missing \"=\" after \"password\" in connection info string"},
      {"host=db1 'secr3t'", "missing \"=\" after \"...\" in connection info string"},
      {"postgresql://u:secr3t@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"...\""},
      {"postgresql://u:sec%zzr3t@db1/soju", "invalid percent-encoded token: \"...\""},
      {"postgresql://u:se%00cr3t@db1/soju", "forbidden value %00 in percent-encoded value: \"...\""},
      {"postgresql://db1/soju?password",
       "missing key/value separator \"=\" in URI query parameter: \"password\""},
      {"postgresql://db1/soju?sslmode=x=secr3t",
       "extra key/value separator \"=\" in URI query parameter: \"sslmode\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo);
    const auto problem = conninfo_problem(c.conninfo);
    EXPECT_EQ(problem, c.problem);
    if (problem) {
      EXPECT_EQ(problem->find("secr3t"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace brindle::cli
