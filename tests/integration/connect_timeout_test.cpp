// Connecting is bounded: each attempt gives up after the connect timeout,
// which the connection string or PGCONNECT_TIMEOUT may set, and a list of
// hosts moves on from a silent one to the next. A server's refusal keeps its
// SQLSTATE.
#include "support/cluster.hpp"
#include "support/deadline.hpp"
#include "support/relay.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace brindle::pg {
namespace {

using namespace std::chrono_literals;
using test::cluster;

std::expected<Connection, Error> connect_within(const std::string& conninfo, ConnectOptions options) {
  auto r = test::run_within(Connection::connect(conninfo, options), 30s);
  if (!r) return std::unexpected(Error(ErrorKind::usage, "connect still waiting after 30 s"));
  return std::move(*r);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConnectTimeout, ASilentServerTimesOutAfterTheTimeoutThatApplies) {
  test::SilentServer silent;
  const std::string base = "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=postgres dbname=x";
  const struct {
    const char* name;
    std::string extra;               // appended to the connection string
    std::optional<std::string> env;  // PGCONNECT_TIMEOUT
    std::optional<std::chrono::milliseconds> option;
    const char* says;
  } cases[] = {
      {"option", "", std::nullopt, 300ms, "timed out after 300 ms"},
      {"conninfo_over_option", " connect_timeout=2", std::nullopt, 300ms, "timed out after 2 s"},
      {"environment_over_option", "", "3", 300ms, "timed out after 3 s"},
      {"conninfo_over_environment", " connect_timeout=2", "5", std::nullopt, "timed out after 2 s"},
      {"one_second_counts_as_two", " connect_timeout=1", std::nullopt, std::nullopt, "timed out after 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("PGCONNECT_TIMEOUT", c.env);
    auto r = connect_within(base + c.extra, {.connect_timeout = c.option});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::connection) << r.error().describe();
    EXPECT_NE(r.error().describe().find(c.says), std::string::npos) << r.error().describe();
  }
}

TEST(ConnectTimeout, ASilentFirstHostGivesWayToTheNext) {
  test::SilentServer silent;
  const std::string hosts = "host=127.0.0.1," + cluster().socket_dir() +
                            " port=" + std::to_string(silent.port()) + "," +
                            std::to_string(cluster().port()) + " user=postgres dbname=postgres";
  for (const auto& conninfo : {hosts, hosts + " connect_timeout=2"}) {
    SCOPED_TRACE(conninfo);
    auto c = connect_within(conninfo, {.connect_timeout = 300ms});
    ASSERT_TRUE(c.has_value()) << c.error().describe();
    auto one = test::run(c->query_one("SELECT 1"));
    EXPECT_TRUE(one.has_value());
  }
}

// Terminal cancellation (a signal handler's, say) ends an attempt at once,
// with or without a connect timeout racing it, and says it was cancelled.
TEST(ConnectTimeout, CancellingAnAttemptEndsItAtOnce) {
  test::SilentServer silent;
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(silent.port()) + " user=postgres dbname=x";
  ScopedEnv env("PGCONNECT_TIMEOUT", std::nullopt);
  for (const auto timeout :
       {std::optional<std::chrono::milliseconds>(60s), std::optional<std::chrono::milliseconds>()}) {
    SCOPED_TRACE(timeout ? "with a timeout" : "without a timeout");
    auto cancelled_soon = [&]() -> asio::awaitable<std::expected<Connection, Error>> {
      asio::cancellation_signal cancel;
      asio::steady_timer soon(co_await asio::this_coro::executor, 200ms);
      soon.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
      std::optional<std::expected<Connection, Error>> r;
      auto store = [&]() -> asio::awaitable<void> {
        r.emplace(co_await Connection::connect(conninfo, {.connect_timeout = timeout}));
      };
      co_await asio::co_spawn(co_await asio::this_coro::executor, store(),
                              asio::bind_cancellation_slot(cancel.slot(), asio::use_awaitable));
      co_return std::move(*r);
    };
    auto r = test::run_within(cancelled_soon(), 30s);
    ASSERT_TRUE(r.has_value()) << "still connecting after 30 s";
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), ErrorKind::cancelled) << r->error().describe();
  }
}

TEST(ConnectTimeout, EveryHostsReasonIsGivenWhenAllFail) {
  test::SilentServer a, b;
  const std::string conninfo = "postgresql://127.0.0.1:" + std::to_string(a.port()) +
                               ",127.0.0.1:" + std::to_string(b.port()) +
                               "/x?user=postgres&password=pw-never-shown";
  auto r = connect_within(conninfo, {.connect_timeout = 200ms});
  ASSERT_FALSE(r.has_value());
  const std::string text = r.error().describe();
  EXPECT_EQ(r.error().kind(), ErrorKind::connection);
  const auto first = text.find("timed out after 200 ms (host 127.0.0.1)");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("timed out after 200 ms (host 127.0.0.1)", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-never-shown"), std::string::npos) << text;
}

TEST(ConnectTimeout, AServersRefusalCarriesItsSqlstate) {
  auto r = connect_within(cluster().conninfo("no_such_database_here"), {.connect_timeout = 10s});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::connection);
  EXPECT_EQ(r.error().sqlstate(), "3D000") << r.error().describe();
  EXPECT_EQ(r.error().severity(), "FATAL");
  EXPECT_NE(r.error().message().find("no_such_database_here"), std::string::npos);
  EXPECT_EQ(r.error().message().find("LOCATION"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("3D000"), std::string::npos) << r.error().message();
}

TEST(ConnectTimeout, AHealthyServerIsUnaffectedAndStatementsReportPlainMessages) {
  auto c = connect_within(cluster().conninfo("postgres"), {.connect_timeout = 5s});
  ASSERT_TRUE(c.has_value()) << c.error().describe();
  auto bad = test::run(c->query("SELECT * FROM no_such_table_at_all"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().sqlstate(), "42P01");
  EXPECT_EQ(bad.error().message().find("LOCATION"), std::string::npos);
}

}  // namespace
}  // namespace brindle::pg
