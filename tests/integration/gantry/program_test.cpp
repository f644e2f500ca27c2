// The gantry program: its commands, exit codes, the audit log, signals and
// the limits on connections.
#include "gantry_fixture.hpp"

#include "gantry/passwords.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindle::test {
namespace {

// Runs the program to its end with `input` on its standard input. Callers pass only the arguments,
// since the program's path is put in front here.
ProcessResult gantry_run(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), GANTRY_PATH);
  return run_process(args, {.input = std::move(input)});
}

// Leaves a new file under /tmp holding `text` and returns its path; the caller removes it. The
// path is an array because mkstemp writes the chosen name over the X's in place.
std::string write_file(const std::string& text) {
  char path[] = "/tmp/brindle-gantry-conf-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

// A TCP connection to 127.0.0.1:`port`; -1 when refused.
int open_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without a receive limit, a recv on a connection that gantry keeps open but silent would hang
  // the test. Two tests below replace these five seconds with their own.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

TEST(GantryProgram, CommandsAndExitCodes) {
  const ProcessResult version = gantry_run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("gantry 0.")) << version.out;

  const ProcessResult help = gantry_run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"serve", "hash-password", "check-config", "Exit codes:"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;

  // No command and an unknown command both count as wrong usage, which exits with 2.
  EXPECT_EQ(gantry_run({}).exit_code, 2);
  EXPECT_EQ(gantry_run({"frobnicate"}).exit_code, 2);

  const ProcessResult hashed = gantry_run({"hash-password"}, "correct horse\n");
  ASSERT_EQ(hashed.exit_code, 0) << hashed.err;
  // The hash was made in the child process but is verified in this one, which has to set up its
  // own crypto first.
  ASSERT_TRUE(gantry::init_crypto());
  std::string hash = hashed.out;
  ASSERT_TRUE(hash.ends_with("\n"));
  // The newline belongs to the output and not to the hash, so it goes before the hash is verified.
  hash.pop_back();
  EXPECT_TRUE(hash.starts_with("$argon2id$"));
  EXPECT_TRUE(gantry::verify_password(hash, "correct horse"));
  // The newline typed after the password ends the line and must not be hashed with it.
  EXPECT_FALSE(gantry::verify_password(hash, "correct horse\n"));
  // A lone newline is an empty password, which is refused.
  EXPECT_EQ(gantry_run({"hash-password"}, "\n").exit_code, 2);

  const std::string good = write_file("listen = \"127.0.0.1:0\"\n");
  const ProcessResult ok = gantry_run({"check-config", "--config", good});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(ok.out.find("valid"), std::string::npos);
  // The bad interval stands on the file's third line, after listen and the [watcher] heading,
  // hence the ":3:" expected below.
  const std::string bad = write_file("listen = \"127.0.0.1:0\"\n[watcher]\ninterval = \"soon\"\n");
  // serve must refuse the same file with the same message and exit; if it started serving, the run
  // would not end by itself.
  for (const char* command : {"check-config", "serve"}) {
    SCOPED_TRACE(command);
    const ProcessResult refused = gantry_run({command, "--config", bad});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find(bad + ":3: 'watcher.interval'"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(gantry_run({"check-config", "--config", "/nonexistent.toml"}).exit_code, 2);
  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

class GantryService : public GantryTest {};

TEST_F(GantryService, SigtermStopsItWithExitZeroAndABusyPortIsAFailure) {
  Gantry gantry(config());
  gantry.wait_for_first_checks();
  EXPECT_EQ(gantry.get("/healthz").status, 200u);
  // A second one on the same port cannot listen.
  std::string taken = config();
  taken.replace(taken.find("127.0.0.1:0"), 11, "127.0.0.1:" + std::to_string(gantry.port()));
  const std::string path = write_file(taken);
  const ProcessResult second = gantry_run({"serve", "--config", path});
  // A failure to start is 1, apart from the 2 given for wrong usage or a wrong configuration.
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + std::to_string(gantry.port())), std::string::npos)
      << second.err;
  std::filesystem::remove(path);

  // Stopping comes last because the steps above need the port held. The result carries the
  // program's error output, which is then searched for secrets.
  const ProcessResult end = gantry.stop();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_NE(end.err.find("stopping on SIGTERM"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("SECRET"), std::string::npos);
}

TEST_F(GantryService, TheAuditLogHasALineForEveryLoginAndNoUnknownNames) {
  char folder[] = "/tmp/brindle-audit-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string log = std::string(folder) + "/audit.jsonl";
  Gantry gantry(config("audit_log = " + toml_string(log) + "\nsecure_cookies = true"));
  const Answer ok =
      gantry.post("/api/login", R"({"name":"ops","password":")" + std::string(operator_password) + "\"}");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_NE(ok.header("set-cookie").find("; Secure"), std::string::npos);
  EXPECT_EQ(gantry.post("/api/login", R"({"name":"ops","password":"x"})").status, 401u);
  // People sometimes type a password into the name field, so a name that matches no operator is
  // logged as null and not as typed.
  EXPECT_EQ(gantry.post("/api/login", R"({"name":"my-SECRET-typed-here","password":"x"})").status, 401u);

  // Gantry is still running here and nothing waits, so the three lines must have reached the file
  // by the time the last answer arrived.
  std::ifstream in(log);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  // An assertion, because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["outcome"], "success");
  EXPECT_EQ(lines[0]["operator"], "ops");
  EXPECT_EQ(lines[0]["address"], "127.0.0.1");
  EXPECT_TRUE(lines[0]["time"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(lines[1]["outcome"], "failure");
  EXPECT_TRUE(lines[2]["operator"].is_null());
  // The mask picks out the one bit for reading by others; the remaining permissions are not
  // checked.
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  std::filesystem::remove_all(folder);
}

TEST_F(GantryService, MetricsTokenAndConnectionLimit) {
  // Setting token_hash is what closes /metrics: with the plain config() the route tests read it
  // without credentials.
  Gantry gantry(
      config("[metrics]\ntoken_hash = \"" + api_token_hash() + "\"\n[http]\nmax_connections = 2\n"));
  EXPECT_EQ(gantry.get("/metrics").status, 401u);
  EXPECT_EQ(gantry.get("/metrics", {{"Authorization", "Bearer wrong"}}).status, 401u);
  EXPECT_EQ(gantry.get("/metrics", {{"Authorization", "Bearer " + std::string(api_token)}}).status, 200u);

  // Two idle connections take both places (each kept only once gantry is
  // seen holding it open: the requests above may still hold theirs a moment);
  // a third is closed before anything is read.
  const auto hold = [&] {
    // Each try opens a new connection, and a refused one is closed before the next. The bound ends
    // the search with -1 if no place ever comes free.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = open_connection(gantry.port());
      timeval wait{1, 0};  // long enough for gantry to have accepted it, or closed it
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char byte;
      // A timeout is the proof wanted: the connection is open and silent. A return of 0 or another
      // error means gantry closed it, so the loop tries again. errno has to be read before another
      // call can change it.
      if (::recv(fd, &byte, 1, 0) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
      ::close(fd);
    }
    return -1;
  };
  // The first descriptor stays open while the second is sought, so together they fill
  // max_connections = 2.
  const int a = hold();
  const int b = hold();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const int third = open_connection(gantry.port());
  ASSERT_GE(third, 0);  // the kernel accepts; gantry closes it
  // A full request is sent so that a server still serving this connection would answer it.
  // MSG_NOSIGNAL keeps a send on an already closed connection from killing the test with SIGPIPE.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(third, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[256];
  // Either 0 for an orderly close or -1 for a reset will do, since closing with unread data can
  // reset the connection.
  EXPECT_LE(::recv(third, buf, sizeof buf, 0), 0);
  ::close(third);
  ::close(a);
  ::close(b);
  // Gives gantry time to notice the closed connections and free their places before the next
  // request needs one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(gantry.get("/healthz").status, 200u);
}

TEST_F(GantryService, AClientSlowerThanTenSecondsWithItsHeaderIsDropped) {
  Gantry gantry(config());
  const int slow = open_connection(gantry.port());
  ASSERT_GE(slow, 0);
  // Longer than the ten seconds under test, so that the server's limit ends the wait and not the
  // client's own.
  timeval limit{15, 0};
  ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string part = "GET /healthz HTTP/1.1\r\nHost: x\r\n";  // and never the blank line
  ASSERT_EQ(::send(slow, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  const auto sent = std::chrono::steady_clock::now();
  char buf[256];
  // Exactly 0 is required: -1 would mean that the client's timeout ran out or the connection was
  // reset.
  EXPECT_EQ(::recv(slow, buf, sizeof buf, 0), 0);  // closed, nothing answered
  const auto waited = std::chrono::steady_clock::now() - sent;
  // The bounds leave room for timer and scheduling delay around ten seconds, and the upper one
  // stays below the client's 15.
  EXPECT_GE(waited, std::chrono::seconds(9));
  EXPECT_LT(waited, std::chrono::seconds(14));
  ::close(slow);
  EXPECT_EQ(gantry.get("/healthz").status, 200u);  // others are served meanwhile and after
}

}  // namespace
}  // namespace brindle::test
