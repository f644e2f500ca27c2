// Every route of gantry over HTTP: main paths, refusals as tables of cases,
// the headers every answer carries, pipelined requests on one kept-alive
// connection, and that no answer holds a secret.
#include "gantry_fixture.hpp"

#include "support/process.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindle::test {
namespace {

// Both databases are filled before gantry starts, and its first checks are awaited, so tests can
// rely on the watcher's counts at once. That order is why gantry is a pointer set in SetUp() and
// not a plain member. The first bouncer, eu1, shows db1: three users, of whom bob is disabled,
// with 2 + 1 + 0 = 3 networks.
class GantryRoutes : public GantryTest {
 protected:
  void SetUp() override {
    add_user(db1, "alice", 2);
    add_user(db1, "bob", 1, false);
    add_user(db1, "carol", 0);
    add_user(db2, "dave", 1);
    gantry = std::make_unique<Gantry>(config());
    gantry->wait_for_first_checks();
  }

  // Logs in; the session cookie and the CSRF token.
  std::pair<std::string, std::string> login() const {
    Answer a =
        gantry->post("/api/login", R"({"name":"ops","password":")" + std::string(operator_password) + "\"}");
    EXPECT_EQ(a.status, 200u) << a.body;
    // Only the part before the first semicolon goes back in a Cookie header; attributes such as
    // HttpOnly are for the browser. A missing token comes back as an empty string, which the
    // caller has to check.
    const std::string cookie = a.header("set-cookie");
    return {cookie.substr(0, cookie.find(';')), a.json().value("csrf_token", "")};
  }

  std::unique_ptr<Gantry> gantry;
};

// Secrets are recognised by the marker SECRET, so a seeded secret without it would pass unnoticed.
// Header values are searched as well as the body.
void expect_no_secret(const Answer& a) {
  EXPECT_EQ(a.body.find("SECRET"), std::string::npos) << a.body;
  for (const auto& [name, value] : a.headers) EXPECT_EQ(value.find("SECRET"), std::string::npos) << name;
}

void expect_problem(const Answer& a, unsigned status) {
  EXPECT_EQ(a.status, status) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/problem+json");
  const auto doc = a.json();
  // value() throws on JSON that is not an object, so this has to come first. A failed assertion
  // leaves only this helper; the calling test goes on.
  ASSERT_TRUE(doc.is_object()) << a.body;
  EXPECT_EQ(doc.value("status", 0u), status);
  EXPECT_TRUE(doc.contains("type") && doc.contains("title") && doc.contains("detail")) << a.body;
}

TEST_F(GantryRoutes, BouncersShowTheWatchersCountsAndEveryAnswerCarriesTheSecurityHeaders) {
  const Answer a = gantry->get_with_token("/api/bouncers");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.header("content-type"), "application/json");
  const auto doc = a.json();
  // An assertion, since both entries are indexed below. Their order is fixed too: eu1 first, then
  // eu2.
  ASSERT_EQ(doc["bouncers"].size(), 2u);
  const auto& eu1 = doc["bouncers"][0];
  EXPECT_EQ(eu1["name"], "eu1");
  EXPECT_TRUE(eu1["database"]["up"].get<bool>());
  EXPECT_TRUE(eu1["database"]["checked_at"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(eu1["database"]["server_version"].get<std::string>().starts_with("15"));
  EXPECT_TRUE(eu1["irc"].is_null());
  EXPECT_EQ(eu1["counts"]["users"], 3);
  EXPECT_EQ(eu1["counts"]["users_enabled"], 2);
  EXPECT_EQ(eu1["counts"]["networks"], 3);
  // Each seeded network has two channels, so three networks give six.
  EXPECT_EQ(eu1["counts"]["channels"], 6);
  EXPECT_EQ(doc["bouncers"][1]["counts"]["users"], 1);
  expect_no_secret(a);

  // These requests carry no token, so the list includes refusals as well: /api/bouncers is 401
  // here and /nowhere is 404, and both need the headers.
  for (const char* target : {"/", "/healthz", "/api/bouncers", "/nowhere", "/metrics"}) {
    SCOPED_TRACE(target);
    const Answer any = gantry->get(target);
    EXPECT_NE(any.header("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(any.header("x-content-type-options"), "nosniff");
  }
  EXPECT_EQ(gantry->get("/healthz").status, 200u);
  const Answer page = gantry->get("/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
}

// Requests sent together on one kept-alive connection (pipelined), the
// bouncers' document among them in HTTP/1.1 and HTTP/1.0: each answer whole,
// in order, with its headers, and the connection closed after HTTP/1.0's.
TEST_F(GantryRoutes, PipelinedRequestsOnOneKeptAliveConnectionAreEachAnsweredWhole) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  // Fetched on a connection of its own, as the body that the three pipelined answers marked
  // same_document must repeat.
  const std::string document = gantry->get_with_token("/api/bouncers").body;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(gantry->port())));
  struct Case {
    const char* target;
    unsigned version;
    unsigned status;
    bool same_document;
  };
  // Versions are in Beast's form, 11 for HTTP/1.1 and 10 for HTTP/1.0. The HTTP/1.0 request must
  // stay last, because the server closes after answering it and later requests would get no
  // answer.
  const Case cases[] = {
      {"/api/bouncers", 11, 200, true}, {"/api/bouncers", 11, 200, true}, {"/healthz", 11, 200, false},
      {"/nowhere", 11, 404, false},     {"/api/bouncers", 10, 200, true},
  };
  // The requests are joined into one string and written at once, before any answer is read, so the
  // server can find several of them waiting in its input.
  std::string requests;
  for (const Case& k : cases) {
    http::request<http::empty_body> req(http::verb::get, k.target, k.version);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + std::string(api_token));
    std::ostringstream text;
    text << req;
    requests += text.str();
  }
  asio::write(stream, asio::buffer(requests));
  // One buffer serves all the reads. A read may take in bytes beyond its own answer, and they are
  // the start of the next one; a new buffer for each answer would lose them.
  beast::flat_buffer buffer;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.target) + " HTTP/" + (k.version == 11 ? "1.1" : "1.0"));
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), k.status);
    EXPECT_EQ(res.version(), k.version);
    // HTTP/1.1 keeps the connection unless told otherwise, while HTTP/1.0 closes it, so the
    // version alone decides what is expected.
    EXPECT_EQ(res.keep_alive(), k.version == 11);
    // A length that disagreed with the body would shift the start of every later answer on this
    // connection.
    EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));
    EXPECT_NE(res["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
    if (k.same_document) {
      EXPECT_EQ(res.body(), document);
      EXPECT_EQ(res[http::field::content_type], "application/json");
    }
  }
  // After HTTP/1.0's answer the server closes: nothing more to read.
  boost::system::error_code ec;
  http::response<http::string_body> more;
  http::read(stream, buffer, more, ec);
  // Beast reports end_of_stream only when the connection ends before the first byte of a new
  // message, so stray bytes after the last answer would show as another error.
  EXPECT_EQ(ec, http::error::end_of_stream) << ec.message();
}

TEST_F(GantryRoutes, AuthenticationRefusalsAndSessions) {
  auto [cookie, csrf] = login();
  ASSERT_FALSE(csrf.empty());
  // A second login, made to read the cookie's attributes. The table below uses the session of the
  // first.
  const Answer logged_in =
      gantry->post("/api/login", R"({"name":"ops","password":")" + std::string(operator_password) + "\"}");
  const std::string set_cookie = logged_in.header("set-cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(set_cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);  // secure_cookies is off

  struct Case {
    const char* name;
    const char* method;
    const char* target;
    Headers headers;
    unsigned status;
  };
  const std::string token = "Bearer " + std::string(api_token);
  // The rows run in order and share one session. The two refused logouts must leave it alive,
  // which "still logged in" checks; the real logout then ends it, and the same cookie gets 401.
  // The API token needs no CSRF token, as a browser does not attach it by itself.
  const Case cases[] = {
      {"no credentials", "GET", "/api/bouncers", {}, 401},
      {"wrong token", "GET", "/api/bouncers", {{"Authorization", "Bearer not-the-token"}}, 401},
      {"not a bearer", "GET", "/api/bouncers", {{"Authorization", "Basic b3BzOnB3"}}, 401},
      {"unknown session", "GET", "/api/bouncers", {{"Cookie", "gantry_session=0123"}}, 401},
      {"token", "GET", "/api/bouncers", {{"Authorization", token}}, 200},
      {"session", "GET", "/api/bouncers", {{"Cookie", cookie}}, 200},
      {"state change without CSRF", "POST", "/api/logout", {{"Cookie", cookie}}, 403},
      {"state change with a wrong CSRF",
       "POST",
       "/api/logout",
       {{"Cookie", cookie}, {"X-CSRF-Token", "0" + csrf}},
       403},
      {"still logged in", "GET", "/api/bouncers/eu1", {{"Cookie", cookie}}, 200},
      {"logout", "POST", "/api/logout", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 204},
      {"session ended", "GET", "/api/bouncers", {{"Cookie", cookie}}, 401},
      {"token needs no CSRF", "POST", "/api/logout", {{"Authorization", token}}, 204},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The method is compared as a std::string, because two const char* would compare addresses.
    const Answer a = http_request(gantry->port(), k.method, k.target,
                                  k.method == std::string("POST") ? "{}" : "", k.headers);
    EXPECT_EQ(a.status, k.status) << a.body;
    if (k.status >= 400) expect_problem(a, k.status);
    if (k.status == 401) {
      EXPECT_EQ(a.header("www-authenticate"), "Bearer");
    }
  }
}

TEST_F(GantryRoutes, WrongNameAndWrongPasswordGetOneAnswerAndFailuresAreLimited) {
  const Answer wrong_password = gantry->post("/api/login", R"({"name":"ops","password":"nope"})");
  const Answer wrong_name = gantry->post("/api/login", R"({"name":"nobody","password":"nope"})");
  expect_problem(wrong_password, 401);
  // Equal bodies keep a caller from learning which operator names exist.
  EXPECT_EQ(wrong_password.body, wrong_name.body);

  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  // These bodies are refused before any password is judged, so they do not count as failed logins:
  // the total below stays at five.
  const Case bad[] = {
      {"not JSON", "{name", 400},
      {"not an object", "[1]", 400},
      {"no password", R"({"name":"ops"})", 400},
      {"a number for a name", R"({"name":1,"password":"x"})", 400},
  };
  for (const Case& k : bad) {
    SCOPED_TRACE(k.name);
    expect_problem(gantry->post("/api/login", k.body), k.status);
  }
  // Two failures so far; three more reach the limit, and then even the right password waits.
  for (int i = 0; i < 3; ++i)
    expect_problem(gantry->post("/api/login", R"({"name":"ops","password":"nope"})"), 401);
  // The right password is refused as well, so the limit is applied without regard to whether this
  // attempt would succeed.
  expect_problem(
      gantry->post("/api/login", R"({"name":"ops","password":")" + std::string(operator_password) + "\"}"),
      429);
  const std::string metrics = gantry->get("/metrics").body;
  // Five is the two failures at the start, one for each name, plus the three in the loop. The
  // attempt that was held back counts as limited and not as a failure.
  EXPECT_NE(metrics.find("gantry_logins_total{outcome=\"failure\"} 5"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("gantry_logins_total{outcome=\"limited\"} 1"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("SECRET"), std::string::npos);
}

TEST_F(GantryRoutes, RefusalsOfPathsMethodsAndBodies) {
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;
    unsigned status;
  };
  // The largest limit allowed is 1000, so 1001 is just past it. The last body is 65 * 1024 = 66560
  // bytes, over the 65536 of 64 KiB.
  const Case cases[] = {
      {"unknown route", "GET", "/api/nothing", "", 404},
      {"unknown bouncer", "GET", "/api/bouncers/nope", "", 404},
      {"unknown bouncer of a user", "GET", "/api/bouncers/nope/users/alice", "", 404},
      {"unknown user", "GET", "/api/bouncers/eu1/users/zed", "", 404},
      {"trailing slash", "GET", "/api/bouncers/", "", 404},
      {"wrong method", "DELETE", "/api/bouncers", "", 405},
      {"GET on login", "GET", "/api/login", "", 405},
      {"limit zero", "GET", "/api/bouncers/eu1?limit=0", "", 400},
      {"limit too large", "GET", "/api/bouncers/eu1?limit=1001", "", 400},
      {"limit not a number", "GET", "/api/bouncers/eu1?limit=ten", "", 400},
      {"body over 64 KiB", "POST", "/api/logout", std::string(65 * 1024, 'x'), 413},
  };
  // Sent with every case, so that a missing login cannot hide the refusal under test behind a 401.
  const Headers token = {{"Authorization", "Bearer " + std::string(api_token)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Answer a = http_request(gantry->port(), k.method, k.target, k.body, token);
    expect_problem(a, k.status);
    if (k.status == 405) {
      EXPECT_FALSE(a.header("allow").empty());
    }
  }
}

TEST_F(GantryRoutes, DetailsArePagedByUsernameInByteOrder) {
  // Added after gantry's first checks, yet the pages below must show them without a wait.
  for (const char* name : {"Zoe", "émile", "user_x"}) add_user(db1, name, 0);
  std::vector<std::string> seen;
  std::string target = "/api/bouncers/eu1?limit=2";
  // Six users at two a page need three pages. The bound of ten stops the test if `next` never
  // becomes null.
  for (int page = 0; page < 10; ++page) {
    const Answer a = gantry->get_with_token(target);
    ASSERT_EQ(a.status, 200u) << a.body;
    const auto doc = a.json();
    EXPECT_EQ(doc["name"], "eu1");
    EXPECT_TRUE(doc.contains("counts") && doc.contains("database"));
    EXPECT_LE(doc["users"].size(), 2u);
    for (const auto& u : doc["users"]) seen.push_back(u["username"]);
    expect_no_secret(a);
    // A null `next` marks the end; otherwise its value goes back as `after` to ask for the
    // following page.
    if (doc["next"].is_null()) break;
    target = "/api/bouncers/eu1?limit=2&after=" + doc["next"].get<std::string>();
  }
  // "émile" percent-encodes to nothing special for the client library; byte order puts it last.
  EXPECT_EQ(seen, (std::vector<std::string>{"Zoe", "alice", "bob", "carol", "user_x", "émile"}));

  // Without a limit all six users fit on one page. In the order above, index 1 is alice and index
  // 2 is bob, the disabled one.
  const auto first = gantry->get_with_token("/api/bouncers/eu1").json()["users"];
  ASSERT_EQ(first.size(), 6u);
  const auto& alice = first[1];
  EXPECT_EQ(alice["username"], "alice");
  EXPECT_EQ(alice["networks"], 2);
  EXPECT_EQ(alice["channels"], 4);
  // Zero here means a message store that was asked and holds nothing for her, unlike the null of
  // eu2 below.
  EXPECT_EQ(alice["messages"], 0);
  EXPECT_EQ(alice["enabled"], true);
  EXPECT_EQ(first[2]["enabled"], false);
  // eu2 has no message store: its counts say so rather than 0.
  const auto eu2 = gantry->get_with_token("/api/bouncers/eu2").json();
  EXPECT_TRUE(eu2["users"][0]["messages"].is_null());
  EXPECT_TRUE(eu2["counts"]["messages"].is_null());
}

TEST_F(GantryRoutes, UserShowsNetworksAndCountsButNoSecretColumn) {
  const Answer a = gantry->get_with_token("/api/bouncers/eu1/users/alice");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto doc = a.json();
  EXPECT_EQ(doc["username"], "alice");
  EXPECT_EQ(doc["bouncer"], "eu1");
  ASSERT_EQ(doc["networks"].size(), 2u);
  EXPECT_EQ(doc["networks"][0]["name"], "net0");
  EXPECT_EQ(doc["networks"][0]["addr"], "ircs://irc.example.org:6697");
  EXPECT_EQ(doc["networks"][0]["channels"], 2);
  // Each name is searched with its quotes, as a JSON key, so "pass" does not match inside
  // "password" and ordinary text does not trip the check.
  for (const char* field : {"password", "pass", "sasl_plain_password", "connect_commands", "certfp"})
    EXPECT_EQ(a.body.find(std::string("\"") + field + "\""), std::string::npos) << field;
  expect_no_secret(a);
}

TEST_F(GantryRoutes, HostileUsernamesInPathsAreData) {
  // Each name stands beside its encoded form. The path must be split before it is decoded, or a/b
  // would become two segments, and decoded only once: %252F has to give the name %2F, which a
  // second decoding would turn into a slash. The encoded dots must name a user and not climb to
  // the parent path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"o'brien\"; DROP TABLE \"User\"; --", "o%27brien%22%3B%20DROP%20TABLE%20%22User%22%3B%20--"},
      {"a/b", "a%2Fb"},
      {"%2F", "%252F"},
      {"..", "%2E%2E"},
      {"ünï", "%C3%BCn%C3%AF"},
  };
  for (const auto& [name, encoded] : cases) add_user(db1, name, 1);
  for (const auto& [name, encoded] : cases) {
    SCOPED_TRACE(name);
    const Answer a = gantry->get_with_token("/api/bouncers/eu1/users/" + encoded);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.json()["username"], name);
  }
  // Three seeded users and the five added here make eight, so the table is still there and no row
  // was lost.
  EXPECT_EQ(c.rows(db1, R"(SELECT count(*) FROM "User")")[0][0], "8");
  // This decodes to o'brien' OR '1'='1. Taken as data it names nobody; taken as SQL it could match
  // rows.
  expect_problem(gantry->get_with_token("/api/bouncers/eu1/users/o%27brien%27%20OR%20%271%27%3D%271"), 404);
}

TEST_F(GantryRoutes, MetricsPassPromtool) {
  // The two requests come before the scrape so that it has something to show: a 200 counted for
  // /api/bouncers and one failed login.
  gantry->get_with_token("/api/bouncers");
  gantry->post("/api/login", R"({"name":"ops","password":"nope"})");
  const Answer a = gantry->get("/metrics");
  ASSERT_EQ(a.status, 200u);
  // Entries with a value or labels also pin the seeded counts or the route; for the others it is
  // enough that the metric appears.
  for (const char* name :
       {"gantry_bouncer_up{bouncer=\"eu1\",check=\"database\"} 1", "gantry_bouncer_users{bouncer=\"eu1\"} 3",
        "gantry_bouncer_users_enabled", "gantry_bouncer_networks", "gantry_bouncer_networks_enabled",
        "gantry_bouncer_channels{bouncer=\"eu1\"} 6", "gantry_bouncer_messages",
        "gantry_bouncer_web_push_subscriptions", "gantry_logins_total",
        "gantry_http_requests_total{code=\"200\",route=\"/api/bouncers\"}",
        "gantry_http_request_duration_seconds_bucket"})
    EXPECT_NE(a.body.find(name), std::string::npos) << name;
  // promtool reads the metrics from its standard input and has to be found on the PATH. It checks
  // the format as a whole, which the substring searches above cannot do.
  ProcessResult check = run_process({"promtool", "check", "metrics"}, {.input = a.body, .search_path = true});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

}  // namespace
}  // namespace brindle::test
