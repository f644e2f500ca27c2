// No output of the brindle program, on success or failure, in text or JSON,
// shows a user's password, a network's pass, sasl_plain_password or the
// NickServ password in its connect_commands, or its SASL certificate or key: each holds a distinctive value,
// looked for raw and (for the byte strings) in hex, in every run's stdout and stderr. The failures include a
// target whose constraints would quote those values.
#include "cli_fixture.hpp"
#include "support/scratch_database.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace brindle::test {
namespace {

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : bytes) {
    out += digits[ch >> 4];
    out += digits[ch & 0xF];
  }
  return out;
}

// alice of the standard fixture, her secrets replaced by distinctive values.
SeedUser secret_user(std::vector<std::string>& secrets) {
  SeedUser u = standard_user("alice");
  u.password = "userpw-Q7ZK1";
  secrets.push_back(*u.password);
  for (std::size_t i = 0; i < u.networks.size(); ++i) {
    SeedNetwork& n = u.networks[i];
    const std::string tag = std::to_string(i + 1);
    n.pass = "netpass-Q7ZK2-" + tag;
    n.sasl_plain_password = "saslpw-Q7ZK3-" + tag;
    n.connect_commands = "PRIVMSG NickServ :IDENTIFY nickpw-Q7ZK6-" + tag;
    n.sasl_external_cert = "cert-Q7ZK4-" + tag + "\x01\xfe";
    n.sasl_external_key = "key-Q7ZK5-" + tag + "\x02\xfd";
    for (const auto& s : {*n.pass, *n.sasl_plain_password, "nickpw-Q7ZK6-" + tag}) secrets.push_back(s);
    for (const auto& b : {*n.sasl_external_cert, *n.sasl_external_key}) {
      secrets.push_back(b.substr(0, b.size() - 2));  // the printable part
      secrets.push_back(hex(b.substr(0, 8)));        // and its bytes in hex
    }
  }
  return u;
}

class Secrets : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    seed(c, src, secret_user(secrets));
  }

  // Runs brindle and fails if any secret shows anywhere in its output.
  ProcessResult run(const std::vector<std::string>& args) {
    ProcessResult r = brindle(args);
    for (const auto& s : secrets) {
      EXPECT_EQ(r.out.find(s), std::string::npos) << "stdout shows " << s << ":\n" << r.out;
      EXPECT_EQ(r.err.find(s), std::string::npos) << "stderr shows " << s << ":\n" << r.err;
    }
    ++runs;
    return r;
  }

  std::vector<std::string> secrets;
  int runs = 0;
};

TEST_F(Secrets, NeverShowOnSuccess) {
  EXPECT_EQ(run({"plan", source(), "alice"}).exit_code, 0);
  EXPECT_EQ(run({"plan", source(), "--json", "--keep-network", "libera", "alice"}).exit_code, 0);
  {
    const ScratchDatabase copy = ScratchDatabase::copy_of(src);
    const ScratchDatabase target;
    const auto r = run({"reverse-migrate", "--source=" + conn(copy), "--target=" + conn(target), "--json",
                        "--keep-network", "oftc", "alice"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(run({"migrate", source(), target(), "alice"}).exit_code, 0);
  EXPECT_EQ(run({"plan", "--source=" + conn(dst), "--json", "alice"}).exit_code, 0);
  EXPECT_EQ(run({"remove-user", "--db", conn(dst), "--json", "alice"}).exit_code, 0);
  ASSERT_GE(secrets.size(), 22u);
  std::printf("[ figures  ] %d succeeding runs, each searched for %zu secret values\n", runs, secrets.size());
}

// Targets that refuse alice's rows in ways whose server messages could
// carry her secrets: unique keys and checks over secret columns, a NOT NULL
// the row breaks, a trigger that alters a secret so verification fails.
TEST_F(Secrets, NeverShowOnFailure) {
  struct Case {
    const char* name;
    std::string target_sql;
    int code;
  };
  // A unique index on a secret column of "Network", and a row of another
  // user that already holds alice's value.
  auto unique_network = [](std::string_view column, std::string_view value) {
    return "CREATE UNIQUE INDEX ON \"Network\" (" + std::string(column) +
           "); INSERT INTO \"User\" (username) VALUES ('m'); INSERT INTO \"Network\" (\"user\", addr, " +
           std::string(column) + ") SELECT id, 'x', '" + std::string(value) + "' FROM \"User\"";
  };
  const Case cases[] = {
      {"unique_user_password",
       R"(CREATE UNIQUE INDEX ON "User" (password); INSERT INTO "User" (username, password) VALUES ('m', 'userpw-Q7ZK1'))",
       1},
      {"unique_network_pass", unique_network("pass", "netpass-Q7ZK2-2"), 1},
      {"unique_sasl_password", unique_network("sasl_plain_password", "saslpw-Q7ZK3-1"), 1},
      {"unique_connect_commands",
       unique_network("connect_commands", "PRIVMSG NickServ :IDENTIFY nickpw-Q7ZK6-2"), 1},
      {"unique_certificate", unique_network("sasl_external_cert", "\\x636572742d51375a4b342d3101fe"), 1},
      {"unique_key", unique_network("sasl_external_key", "\\x6b65792d51375a4b352d3202fd"), 1},
      {"check_on_the_user_password", R"(ALTER TABLE "User" ADD CONSTRAINT pw CHECK (password IS NULL))", 1},
      {"not_null_on_a_network", R"(ALTER TABLE "Network" ALTER COLUMN certfp SET NOT NULL)", 1},
      {"exclusion_on_passwords",
       R"(ALTER TABLE "Network" ADD CONSTRAINT one_pass EXCLUDE USING btree (sasl_plain_password WITH =);
          INSERT INTO "User" (username) VALUES ('m');
          INSERT INTO "Network" ("user", addr, sasl_plain_password) SELECT id, 'x', 'saslpw-Q7ZK3-2' FROM "User")",
       1},
      {"verification_differs_in_a_secret",
       R"(CREATE FUNCTION alter_secret() RETURNS trigger LANGUAGE plpgsql AS $$
            BEGIN NEW.sasl_plain_password := NEW.sasl_plain_password || '!'; RETURN NEW; END $$;
          CREATE TRIGGER alter_secret BEFORE INSERT ON "Network" FOR EACH ROW EXECUTE FUNCTION alter_secret())",
       5},
  };
  const std::string source_before = snapshot_database(c, src);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool json : {false, true}) {
      for (const bool transaction : {true, false}) {
        const ScratchDatabase target;
        c.exec(target, k.target_sql);
        std::vector<std::string> args = {"migrate", source(), "--target=" + conn(target)};
        if (json) args.push_back("--json");
        if (!transaction) args.push_back("--no-transaction");
        args.push_back("alice");
        const ScratchDatabase copy = ScratchDatabase::copy_of(src);
        if (!transaction) args[1] = "--source=" + conn(copy);  // may lose alice
        const auto r = run(args);
        EXPECT_EQ(r.exit_code, k.code) << r.out << r.err;
      }
    }
  }
  EXPECT_EQ(snapshot_database(c, src), source_before);
  std::printf("[ figures  ] %d failing runs, each searched for %zu secret values\n", runs, secrets.size());
}

// A target whose columns of alice's network texts are of an enumerated type:
// plan names the labels of her values that the type lacks: those of the
// non-secret nick, never those of a secret column.
TEST_F(Secrets, NeverShowAsLabelsATargetsEnumeratedTypeLacks) {
  const ScratchDatabase target;
  c.exec(target, R"(CREATE TYPE odd AS ENUM ('none');
    ALTER TABLE "User" ALTER COLUMN password TYPE odd USING NULL;
    ALTER TABLE "Network" ALTER COLUMN nick TYPE odd USING NULL, ALTER COLUMN pass TYPE odd USING NULL,
      ALTER COLUMN sasl_plain_password TYPE odd USING NULL, ALTER COLUMN connect_commands TYPE odd USING NULL)");
  for (const bool json : {false, true}) {
    std::vector<std::string> args = {"plan", source(), "--target=" + conn(target)};
    if (json) args.push_back("--json");
    args.push_back("alice");
    const auto r = run(args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;                      // a move would fail on them
    EXPECT_NE(r.out.find("alice-oftc"), std::string::npos) << r.out;  // nick's labels are named
  }
}

}  // namespace
}  // namespace brindle::test
