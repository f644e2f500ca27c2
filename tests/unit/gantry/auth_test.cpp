// The pieces of gantry's authentication and its helpers that need no server.
#include "gantry/auth.hpp"
#include "gantry/json.hpp"
#include "gantry/passwords.hpp"
#include "gantry/soju_db.hpp"
#include "gantry/watcher.hpp"

#include <gtest/gtest.h>

namespace gantry {
namespace {

// Covers header and cookie parsing, the login limiter, sessions, token checks and a few helpers
// for addresses, back-off and timestamps, without a server. The limiter takes the time as an
// argument, so its window is tested without sleeping. The session and token test asserts
// init_crypto() before it opens a session or hashes a password. The objects are local to each
// test, so no state passes from one to the next.
TEST(GantryAuth, HeadersAreReadStrictly) {
  EXPECT_EQ(bearer_token("Bearer abc"), "abc");
  EXPECT_EQ(bearer_token("bearer  abc "), "abc");
  for (const char* bad : {"", "Bearer", "Bearer ", "Basic abc", "Bearerabc"})
    EXPECT_FALSE(bearer_token(bad)) << bad;
  EXPECT_EQ(cookie_value("a=1; gantry_session=xyz; b=2", "gantry_session"), "xyz");
  // A cookie that is present but empty gives an empty string, which differs from the missing
  // cookie below. The name must match whole: "xgantry_session" only ends in it.
  EXPECT_EQ(cookie_value("gantry_session=", "gantry_session"), "");
  EXPECT_FALSE(cookie_value("xgantry_session=1; other", "gantry_session"));
}

TEST(GantryAuth, FiveFailuresAMinuteLimitAnAddress) {
  LoginLimiter limiter;
  const auto t0 = LoginLimiter::Clock::now();
  // Four failures stay under the limit and the fifth, at t0 + 1 s, reaches it. At t0 + 60 s that
  // fifth one still counts alone, so a failure exactly 60 s old is already outside the window.
  for (int i = 0; i < 4; ++i) limiter.failed("10.0.0.1", t0);
  EXPECT_FALSE(limiter.limited("10.0.0.1", t0));
  limiter.failed("10.0.0.1", t0 + std::chrono::seconds(1));
  EXPECT_TRUE(limiter.limited("10.0.0.1", t0 + std::chrono::seconds(2)));
  EXPECT_FALSE(limiter.limited("10.0.0.2", t0 + std::chrono::seconds(2)));
  // The first four leave the window at t0 + 60 s.
  EXPECT_FALSE(limiter.limited("10.0.0.1", t0 + std::chrono::seconds(60)));
}

TEST(GantryAuth, SessionsAndTokens) {
  ASSERT_TRUE(init_crypto());
  Sessions sessions(std::chrono::seconds(3600));
  const NewSession s = sessions.open("ops");
  EXPECT_EQ(s.id.size(), 64u);
  EXPECT_NE(s.id, s.csrf_token);
  auto found = sessions.find(s.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "ops");
  EXPECT_EQ(found->csrf_token, s.csrf_token);
  sessions.close(s.id);
  EXPECT_FALSE(sessions.find(s.id));

  const auto hash = hash_password("tok");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  Tokens tokens({{"deploy", *hash}});
  EXPECT_EQ(tokens.verify("tok"), "deploy");
  EXPECT_EQ(tokens.verify("tok"), "deploy");  // from the fingerprint this time
  // The full token has been verified by now, so these also show that a remembered fingerprint does
  // not let a prefix or an empty token through.
  EXPECT_FALSE(tokens.verify("to"));
  EXPECT_FALSE(tokens.verify(""));
  EXPECT_FALSE(verify_password("not a hash", "tok"));
}

TEST(GantryHelpers, AddressesLoseTheirUserInformation) {
  EXPECT_EQ(without_userinfo("ircs://user:pw@irc.example.org:6697"), "ircs://irc.example.org:6697");
  EXPECT_EQ(without_userinfo("irc+insecure://irc.example.org"), "irc+insecure://irc.example.org");
  EXPECT_EQ(without_userinfo("irc.example.org:6697"), "irc.example.org:6697");
  EXPECT_EQ(without_userinfo("ircs://us er:p w@h"), "ircs://h");  // not a URL, still cut at '@'
}

TEST(GantryHelpers, BackoffDoublesUpToEightIntervals) {
  const bouncer_watcher::Timing t{std::chrono::seconds(30), std::chrono::seconds(5)};
  // The wait is the interval times 2^n, with n held at 3: 30 s * 8 = 240 s, and n = 50 gives the
  // same.
  EXPECT_EQ(bouncer_watcher::next_wait(t, 0), std::chrono::seconds(30));
  EXPECT_EQ(bouncer_watcher::next_wait(t, 1), std::chrono::seconds(60));
  EXPECT_EQ(bouncer_watcher::next_wait(t, 2), std::chrono::seconds(120));
  EXPECT_EQ(bouncer_watcher::next_wait(t, 3), std::chrono::seconds(240));
  EXPECT_EQ(bouncer_watcher::next_wait(t, 50), std::chrono::seconds(240));
}

TEST(GantryHelpers, InstantsAreRfc3339InUtc) {
  using namespace std::chrono;
  // 120 microseconds must be padded to six digits, ".000120"; a whole second has no fraction at
  // all, as the second case shows.
  const brindle::pg::Timestamp t =
      sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(58) + microseconds(120);
  EXPECT_EQ(rfc3339(t), "2024-02-29T23:59:58.000120Z");
  EXPECT_EQ(rfc3339(brindle::pg::Timestamp(sys_days{year{1999} / 12 / 31})), "1999-12-31T00:00:00Z");
}

}  // namespace
}  // namespace gantry
