// gantry's configuration: what a valid file gives, and that every mistake is
// refused with the file, the line and the key.
#include "gantry/config.hpp"

#include <gtest/gtest.h>

namespace gantry {
namespace {

// Feeds TOML text to gantry's parser and checks the values read, the defaults and the wording of
// refusals. Test texts carry the marker HASH, which with_hash() swaps for this constant before
// parsing, so that hash keys pass the argon2id check. parse_config() gives either a configuration
// or an error text, and the tests look at one or the other. The smaller parsers for durations,
// listen addresses and IRC addresses are also called directly.
constexpr const char* hash = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";

// Searches from the start again after each replacement. The loop ends only because the constant
// does not itself contain "HASH"; a replacement that did would be found again for ever.
std::string with_hash(std::string text) {
  for (auto at = text.find("HASH"); at != std::string::npos; at = text.find("HASH"))
    text.replace(at, 4, hash);
  return text;
}

TEST(GantryConfig, AFullFileIsReadWhole) {
  auto c = parse_config(with_hash(R"(
listen = "[::1]:0"
audit_log = "/var/lib/gantry/audit.jsonl"
secure_cookies = true
[http]
threads = 3
max_connections = 10
[watcher]
interval = "1.5s"
timeout = "500ms"
[migrations]
jobs = 2
[metrics]
token_hash = "HASH"
[[operators]]
name = "ops"
password_hash = "HASH"
[[api_tokens]]
name = "deploy"
token_hash = "HASH"
[[bouncers]]
name = "eu1"
database = "host=db1 dbname=soju"
irc = "ircs://eu1.example.org"
[[bouncers]]
name = "us1"
database = "postgresql://db2/soju"
irc = "irc://[2001:db8::1]:6668"
)"),
                        "gantry.toml");
  // ASSERT rather than EXPECT, because the lines below dereference c. The streamed c.error() is
  // evaluated only when the assertion fails, so it is not called on a configuration that holds a
  // value.
  ASSERT_TRUE(c) << c.error();
  // The brackets of "[::1]:0" belong to the notation and are dropped from the host. Port 0 is
  // accepted here, although parse_irc() refuses it.
  EXPECT_EQ(c->listen.host, "::1");
  EXPECT_EQ(c->listen.port, 0);
  EXPECT_EQ(c->audit_log, "/var/lib/gantry/audit.jsonl");
  EXPECT_TRUE(c->secure_cookies);
  EXPECT_EQ(c->http_threads, 3);
  EXPECT_EQ(c->max_connections, 10);
  // Durations may have a fraction: "1.5s" becomes 1500 ms.
  EXPECT_EQ(c->watcher_interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(c->watcher_timeout, std::chrono::milliseconds(500));
  EXPECT_EQ(c->migration_jobs, 2);
  EXPECT_EQ(c->metrics_token_hash, hash);
  ASSERT_EQ(c->bouncers.size(), 2u);
  ASSERT_TRUE(c->bouncers[0].irc);
  EXPECT_EQ(c->bouncers[0].irc->host, "eu1.example.org");
  // The irc address of eu1 names no port, so the ircs scheme supplies 6697 and turns TLS on. us1
  // has plain irc with its own port, 6668, and no TLS.
  EXPECT_EQ(c->bouncers[0].irc->port, 6697);
  EXPECT_TRUE(c->bouncers[0].irc->tls);
  EXPECT_EQ(c->bouncers[1].irc->host, "2001:db8::1");
  EXPECT_EQ(c->bouncers[1].irc->port, 6668);
  EXPECT_FALSE(c->bouncers[1].irc->tls);
  // The result points into the configuration's own vector, so it must not outlive the
  // configuration or a change to that vector.
  EXPECT_EQ(c->find_bouncer("us1"), &c->bouncers[1]);
  EXPECT_EQ(c->find_bouncer("nope"), nullptr);
}

TEST(GantryConfig, DefaultsOfAnEmptyFile) {
  // An empty file is valid: required keys such as 'operators.password_hash' are asked for only
  // once their table appears.
  auto c = parse_config("", "empty.toml");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->listen.host, "127.0.0.1");
  EXPECT_EQ(c->listen.port, 8080);
  EXPECT_EQ(c->watcher_interval, std::chrono::seconds(30));
  EXPECT_EQ(c->watcher_timeout, std::chrono::seconds(5));
  EXPECT_FALSE(c->audit_log);
}

TEST(GantryConfig, MistakesNameTheFileTheLineAndTheKey) {
  struct Case {
    const char* name;
    std::string text;
    // A piece of the expected message, looked up with find(), so an entry may stop before the
    // message's end.
    std::string error;
  };
  const Case cases[] = {
      {"unknown top-level key", "\nlisten_on = \"x\"\n", "g.toml:2: unknown key 'listen_on'"},
      {"unknown key in a table", "[watcher]\ninterval = \"1s\"\nevery = \"1s\"\n",
       "g.toml:3: unknown key 'watcher.every'"},
      {"unknown table", "[wacher]\n", "g.toml:1: unknown key 'wacher'"},
      {"wrong type", "listen = 8080\n", "g.toml:1: 'listen' must be a string"},
      {"bad listen", "listen = \"localhost:80\"\n", "g.toml:1: 'listen' must be an IP address and a port"},
      {"bad port", "listen = \"127.0.0.1:99999\"\n", "g.toml:1: 'listen' must be"},
      {"bad duration", "[watcher]\n\ninterval = \"30\"\n", "g.toml:3: 'watcher.interval' must be a duration"},
      {"empty ca_file", "[watcher]\nca_file = \"\"\n", "g.toml:2: 'watcher.ca_file' must name a file"},
      {"missing ca_file", "[watcher]\nca_file = \"/nonexistent/ca.pem\"\n",
       "g.toml:2: 'watcher.ca_file' cannot be read as PEM certificates (/nonexistent/ca.pem)"},
      {"ca_file not certificates", "[watcher]\nca_file = \"/etc/hostname\"\n",
       "g.toml:2: 'watcher.ca_file' cannot be read as PEM certificates (/etc/hostname)"},
      {"jobs out of range", "[migrations]\njobs = 0\n",
       "g.toml:2: 'migrations.jobs' must be between 1 and 64"},
      {"not argon2id", "[[operators]]\nname = \"ops\"\npassword_hash = \"plain\"\n",
       "g.toml:3: 'operators.password_hash' must be an argon2id hash"},
      {"missing hash", "[[operators]]\nname = \"ops\"\n", "g.toml:1: missing key 'operators.password_hash'"},
      {"unknown operator key", "[[operators]]\nname = \"ops\"\npassword_hash = \"HASH\"\npassword = \"x\"\n",
       "g.toml:4: unknown key 'operators.password'"},
      {"operator twice",
       "[[operators]]\nname = \"ops\"\npassword_hash = \"HASH\"\n[[operators]]\nname = "
       "\"ops\"\npassword_hash = \"HASH\"\n",
       "g.toml:5: 'operators.name' names the operator \"ops\" twice"},
      {"operators not an array of tables", "operators = \"ops\"\n",
       "g.toml:1: 'operators' must be an array of tables"},
      {"bad bouncer name", "[[bouncers]]\nname = \"eu 1\"\ndatabase = \"dbname=x\"\n",
       "g.toml:2: 'bouncers.name' must be"},
      {"bad connection string", "[[bouncers]]\nname = \"eu1\"\ndatabase = \"nokey\"\n",
       "g.toml:3: 'bouncers.database' is not a connection string libpq reads"},
      {"bad irc scheme", "[[bouncers]]\nname = \"eu1\"\ndatabase = \"dbname=x\"\nirc = \"http://h\"\n",
       "g.toml:4: 'bouncers.irc' must be irc://HOST[:PORT]"},
      {"irc with a password",
       "[[bouncers]]\nname = \"eu1\"\ndatabase = \"dbname=x\"\nirc = \"irc://u:p@h\"\n",
       "g.toml:4: 'bouncers.irc'"},
      {"bouncer twice",
       "[[bouncers]]\nname = \"a\"\ndatabase = \"dbname=x\"\n[[bouncers]]\nname = \"a\"\ndatabase = "
       "\"dbname=y\"\n",
       "g.toml:5: 'bouncers.name' names the bouncer \"a\" twice"},
      {"TOML syntax", "listen = \n", "g.toml:1: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = parse_config(with_hash(k.text), "g.toml");
    // A case that is wrongly accepted ends the whole test here, since c.error() below needs an
    // error to read. A wrong message only fails its own case and the loop goes on.
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find(k.error), std::string::npos) << c.error();
  }
}

TEST(GantryConfig, DurationsAndAddresses) {
  EXPECT_EQ(parse_duration("30s"), std::chrono::seconds(30));
  EXPECT_EQ(parse_duration("250ms"), std::chrono::milliseconds(250));
  EXPECT_EQ(parse_duration("2m"), std::chrono::minutes(2));
  EXPECT_EQ(parse_duration("1h"), std::chrono::hours(1));
  // A number and a unit are both needed, with no space between them and no sign; days are not a
  // unit.
  for (const char* bad : {"", "s", "30", "30 s", "-1s", "1d"}) EXPECT_FALSE(parse_duration(bad)) << bad;
  EXPECT_TRUE(parse_listen("0.0.0.0:80"));
  // The host must be a literal IP address, so names are refused, and a bracketed address still
  // needs the colon before its port.
  for (const char* bad : {"127.0.0.1", ":80", "host:80", "[::1]80", "1.2.3.4:-1"})
    EXPECT_FALSE(parse_listen(bad)) << bad;
  // An IRC address is a scheme, a host and an optional port: an empty host, a path, a query, port
  // 0 and other schemes are refused.
  for (const char* bad : {"irc://", "irc://h/path", "irc://h?x=1", "irc://h:0", "ftp://h"})
    EXPECT_FALSE(parse_irc(bad)) << bad;
}

TEST(GantryConfig, AMissingFileSaysSo) {
  auto c = load_config("/nonexistent/gantry.toml");
  ASSERT_FALSE(c);
  // This message starts with the path and has no line number, as there is no text to point into.
  EXPECT_NE(c.error().find("/nonexistent/gantry.toml: cannot be read"), std::string::npos);
}

}  // namespace
}  // namespace gantry
