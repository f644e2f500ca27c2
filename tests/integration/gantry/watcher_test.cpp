// The bouncer watcher against real servers: an IRC server that goes away and
// comes back, a database that stops, TLS listeners whose certificates are
// trusted (through the configured authority) or not, and the message count
// taken from the planner's estimate.
#include "gantry_fixture.hpp"

#include "support/ngircd.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace brindle::test {
namespace {

using Doc = nlohmann::json;

// Judges only the first bouncer. A bouncer without a listener has a null `irc`, and a null
// `checked_at` counts as no result yet, so neither up nor down matches then. Both tests come
// before `up` is read, since get<bool>() throws on a null.
bool irc_is(const Doc& doc, bool up) {
  const auto& irc = doc["bouncers"][0]["irc"];
  return !irc.is_null() && !irc["checked_at"].is_null() && irc["up"].get<bool>() == up;
}

// The same test for the first bouncer's database. It expects a `database` object to be there and
// tests only `checked_at` for null. To judge another bouncer, wrap it in a document where it comes
// first.
bool database_is(const Doc& doc, bool up) {
  const auto& db = doc["bouncers"][0]["database"];
  return !db["checked_at"].is_null() && db["up"].get<bool>() == up;
}

class GantryWatcher : public GantryTest {};

TEST_F(GantryWatcher, AnIrcListenerUpStoppedAndUpAgain) {
  auto irc = NgIrcd::start();
  // One Gantry runs through the whole test with this configuration, so the IRC server has to come
  // back at the same URL for the last wait to succeed.
  Gantry gantry(config("", irc->url()));
  Doc doc = gantry.wait_for_bouncers([](const Doc& d) { return irc_is(d, true); });
  EXPECT_TRUE(doc["bouncers"][0]["irc"]["error"].is_null());
  EXPECT_TRUE(doc["bouncers"][1]["irc"].is_null());  // eu2 has no listener configured
  EXPECT_TRUE(gantry.child().wait_for_output("bouncer eu1: IRC listener is up"));

  irc->stop();
  // Waiting for the state, and not merely for a fresh document, lets checks that ran before the
  // stop go by.
  doc = gantry.wait_for_bouncers([](const Doc& d) { return irc_is(d, false); });
  EXPECT_NE(doc["bouncers"][0]["irc"]["error"].get<std::string>().find("connecting"), std::string::npos)
      << doc.dump();
  EXPECT_TRUE(database_is(doc, true));  // one check failing leaves the other alone
  EXPECT_TRUE(gantry.child().wait_for_output("bouncer eu1: IRC listener is down: connecting"));
  EXPECT_NE(gantry.get("/metrics").body.find("gantry_bouncer_up{bouncer=\"eu1\",check=\"irc\"} 0"),
            std::string::npos);

  irc->restart();
  gantry.wait_for_bouncers([](const Doc& d) { return irc_is(d, true); });
  EXPECT_NE(gantry.get("/metrics").body.find("gantry_bouncer_up{bouncer=\"eu1\",check=\"irc\"} 1"),
            std::string::npos);
  // The log is counted only once the program has ended, so no line can still be on its way when
  // the counting starts.
  const ProcessResult end = gantry.stop();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  // Transitions only: up, down, up, however many checks ran.
  std::size_t ups = 0, downs = 0;
  // Each search starts one character past the last match and so finds the next line. The bouncer's
  // name is left out of the pattern: only eu1 has a listener, so every match is its own.
  for (auto at = end.err.find("IRC listener is up"); at != std::string::npos;
       at = end.err.find("IRC listener is up", at + 1))
    ++ups;
  for (auto at = end.err.find("IRC listener is down"); at != std::string::npos;
       at = end.err.find("IRC listener is down", at + 1))
    ++downs;
  EXPECT_EQ(ups, 2u) << end.err;
  EXPECT_EQ(downs, 1u) << end.err;
}

// A TLS listener on 127.0.0.1 with a self-signed certificate for 127.0.0.1,
// which no system store trusts; it answers the handshakes it gets.
class SelfSignedListener {
 public:
  // Port 0 lets the system choose a free port, which port() reads back. The acceptor listens from
  // its construction, so a client that connects before accept() runs waits in the backlog.
  SelfSignedListener()
      : tls_(asio::ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a pointer
    // to a literal.
    char folder[] = "/tmp/brindle-tls-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    // `-nodes` leaves the key unencrypted, so it loads without a passphrase. The alternative name
    // matches the address clients dial, which leaves the missing trust as the one reason to turn
    // the certificate down.
    const ProcessResult made = run_process(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir_ + "/key.pem", "-out", dir_ + "/cert.pem"},
        {.search_path = true});
    if (made.exit_code != 0) throw std::runtime_error("openssl: " + made.err);
    tls_.use_certificate_chain_file(dir_ + "/cert.pem");
    tls_.use_private_key_file(dir_ + "/key.pem", asio::ssl::context::pem);
    // The accept has to be pending before the thread starts: run() returns at once when the
    // io_context has no work.
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SelfSignedListener() {
    // stop() makes run() return, and the join comes before any member goes away, since the
    // handlers use `tls_` and `acceptor_`. A thread still joinable when destroyed would end the
    // process.
    io_.stop();
    thread_.join();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each accepted connection starts its handshake and then arms the next accept; an error ends the
  // chain.
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto stream = std::make_shared<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), tls_);
      // The handler's copy of `stream` keeps the connection alive until the handshake ends, then
      // lets it close. The result is ignored because the client is expected to break off.
      stream->async_handshake(asio::ssl::stream_base::server, [stream](boost::system::error_code) {});
      accept();
    });
  }

  // Declared before `acceptor_`, which is built on it; members are destroyed in reverse order, so
  // the io_context also outlives the acceptor.
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  std::string dir_;
  std::thread thread_;
};

// No `ca_file` is configured here, so the verdict rests on the system's store. The error must name
// both the step that failed and OpenSSL's reason, so a refused connection would not pass for a
// rejected certificate.
TEST_F(GantryWatcher, IrcsListenersMustShowACertificateTheSystemTrusts) {
  SelfSignedListener listener;
  Gantry gantry(config("", "ircs://127.0.0.1:" + std::to_string(listener.port())));
  const Doc doc = gantry.wait_for_bouncers([](const Doc& d) { return irc_is(d, false); });
  const std::string error = doc["bouncers"][0]["irc"]["error"];
  EXPECT_NE(error.find("TLS handshake"), std::string::npos) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

// A test certificate authority and server certificates it signs, in a
// folder of their own that ngircd (running as nobody) can read.
class TestCa {
 public:
  TestCa() {
    char folder[] = "/tmp/brindle-ca-XXXXXX";
    if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = folder;
    // mkdtemp creates the folder for its owner alone (0700); others need to enter it to reach the
    // files.
    std::filesystem::permissions(dir_, std::filesystem::perms(0755));
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=brindle test CA",
             "-keyout", dir_ + "/ca.key", "-out", ca_file()});
  }
  ~TestCa() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string ca_file() const { return dir_ + "/ca.pem"; }

  // A certificate signed by the authority for `subject_alt_name` (e.g. "IP:127.0.0.1").
  TlsFiles issue(const std::string& name, const std::string& subject_alt_name) const {
    // `name` is both the subject and the stem of the files, so issuing twice under one name
    // overwrites the first certificate.
    const std::string base = dir_ + "/" + name;
    {
      // The inner scope closes the stream, so the extension is on disk before openssl reads it.
      std::ofstream ext(base + ".ext");
      ext << "subjectAltName=" << subject_alt_name << "\n";
    }
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout", base + ".key", "-out",
             base + ".csr"});
    // `x509 -req` does not take extensions over from the request by default, so the alternative
    // name comes in through `-extfile`.
    openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_file(), "-CAkey", dir_ + "/ca.key",
             "-CAcreateserial", "-days", "1", "-extfile", base + ".ext", "-out", base + ".pem"});
    // openssl writes a private key readable by its owner only, and the server runs as another
    // user.
    for (const char* suffix : {".key", ".pem"})
      std::filesystem::permissions(base + suffix, std::filesystem::perms(0644));
    return {base + ".pem", base + ".key"};
  }

 private:
  // Takes the arguments by value because the program's name is put in front of them.
  static void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const ProcessResult made = run_process(args, {.search_path = true});
    if (made.exit_code != 0) throw std::runtime_error("openssl: " + made.err);
  }
  std::string dir_;
};

TEST_F(GantryWatcher, IrcsListenersAreTrustedThroughTheConfiguredCertificateAuthority) {
  const TestCa ca;
  const TlsFiles for_address = ca.issue("listener", "IP:127.0.0.1");
  const TlsFiles for_other_name = ca.issue("elsewhere", "DNS:irc.example.org");
  struct Case {
    const char* name;
    const TlsFiles* certificate;
    bool trust_ca;
    bool up;
  };
  // The second case differs from the first only in the certificate's name, the third only in the
  // trust, so each failure has one cause.
  const Case cases[] = {
      {"signed by the configured authority, for the address", &for_address, true, true},
      {"signed by the configured authority, for another name", &for_other_name, true, false},
      {"signed by an authority nobody configured", &for_address, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto irc = NgIrcd::start(*k.certificate);
    // The key goes into the configuration's own [watcher] table.
    std::string text = config("", irc->url());
    if (k.trust_ca) {
      // TOML refuses a table defined twice, so the key goes right under the existing header
      // instead of into a second [watcher] at the end.
      const auto at = text.find("[watcher]\n");
      ASSERT_NE(at, std::string::npos);
      text.insert(at + std::string_view("[watcher]\n").size(),
                  "ca_file = " + toml_string(ca.ca_file()) + "\n");
    }
    Gantry gantry(text);
    // Waits for the first finished check whatever it found, so a wrong verdict fails on the lines
    // below with its details.
    const Doc doc = gantry.wait_for_bouncers([&](const Doc& d) {
      const auto& irc_doc = d["bouncers"][0]["irc"];
      return !irc_doc["checked_at"].is_null();
    });
    const auto& result = doc["bouncers"][0]["irc"];
    EXPECT_EQ(result["up"], k.up) << result.dump();
    if (k.up) {
      EXPECT_TRUE(result["error"].is_null()) << result.dump();
      EXPECT_TRUE(gantry.child().wait_for_output("bouncer eu1: IRC listener is up"));
    } else {
      const std::string error = result["error"];
      EXPECT_NE(error.find("TLS handshake"), std::string::npos) << error;
      EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
    }
  }
}

TEST_F(GantryWatcher, ADatabaseThatStopsIsDownWithItsLastCountsKept) {
  // A server of its own, because the test stops it: the shared cluster has to keep serving eu2 and
  // the other tests.
  auto separate = Cluster::start_separate();
  const std::string db = separate->create_database();
  separate->exec(db, R"(INSERT INTO "User" (username) VALUES ('u1'), ('u2'))");
  Gantry gantry(config("", "", separate->conninfo(db)));
  Doc doc = gantry.wait_for_bouncers([](const Doc& d) { return database_is(d, true); });
  EXPECT_EQ(doc["bouncers"][0]["counts"]["users"], 2);
  EXPECT_TRUE(gantry.child().wait_for_output("bouncer eu1: database is up"));

  separate->stop();
  doc = gantry.wait_for_bouncers([](const Doc& d) { return database_is(d, false); });
  const auto& eu1 = doc["bouncers"][0];
  EXPECT_FALSE(eu1["database"]["error"].get<std::string>().empty());
  EXPECT_EQ(eu1["counts"]["users"], 2);  // what the last good check found
  // Puts eu2 first in a document of its own, the only place database_is looks at.
  EXPECT_TRUE(database_is({{"bouncers", {doc["bouncers"][1]}}}, true));
  EXPECT_TRUE(gantry.child().wait_for_output("bouncer eu1: database is down: "));
  EXPECT_NE(gantry.get("/metrics").body.find("gantry_bouncer_up{bouncer=\"eu1\",check=\"database\"} 0"),
            std::string::npos);
  // The routes that need the database say which one failed.
  const Answer details = gantry.get_with_token("/api/bouncers/eu1");
  EXPECT_EQ(details.status, 502u) << details.body;
  EXPECT_NE(details.body.find("bouncer eu1's database"), std::string::npos) << details.body;
}

TEST_F(GantryWatcher, MessagesAreThePlannersEstimateAndNeverScanned) {
  // One network gives one message target, so the cross join with generate_series below makes
  // exactly 5000 messages.
  add_user(db1, "alice", 1);
  c.exec(db1, R"(INSERT INTO "MessageTarget" (network, target) SELECT id, '#a' FROM "Network")");
  c.exec(db1, R"(INSERT INTO "Message" (target, raw, time, sender)
                 SELECT t.id, 'PRIVMSG #a :hi', now(), 'x' FROM "MessageTarget" t, generate_series(1, 5000))");
  // ANALYZE samples up to 30,000 rows by default, so it reads all of a table this small and the
  // estimate comes out at exactly 5000.
  c.exec(db1, R"(ANALYZE "Message")");
  // Counts the scans begun on the table, sequential and by index. They are compared as text, so
  // any change at all shows.
  const auto scans = [&] {
    return *c.rows(db1, R"(SELECT coalesce(seq_scan, 0) + coalesce(idx_scan, 0) FROM pg_stat_user_tables
                          WHERE relname = 'Message')")[0][0];
  };
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  const std::string before = scans();
  const Doc doc =
      gantry.wait_for_bouncers([](const Doc& d) { return d["bouncers"][0]["counts"]["messages"] == 5000; });
  // A few more checks (200 ms apart), each session ended so its statistics are written.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(scans(), before);
  // The page of users counts exactly, by the index.
  EXPECT_EQ(gantry.get_with_token("/api/bouncers/eu1").json()["users"][0]["messages"], 5000);
}

}  // namespace
}  // namespace brindle::test
