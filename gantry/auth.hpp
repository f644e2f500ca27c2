// Who is asking: operators' sessions (cookie + CSRF token), bearer tokens,
// and the limit on failed logins per address. Shared by the HTTP threads,
// so every member locks.
#pragma once

#include "gantry/config.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace gantry {

struct Principal {
  std::string name;      // the operator's or the token's name
  bool session = false;  // by cookie (then state-changing requests need the CSRF token)
  std::string csrf_token;
};

struct NewSession {
  std::string id;  // the cookie's value
  std::string csrf_token;
};

class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sessions(std::chrono::seconds lifetime = std::chrono::hours(12)) : lifetime_(lifetime) {}

  NewSession open(const std::string& operator_name);
  // The session's operator; each use extends it.
  std::optional<Principal> find(std::string_view id);
  void close(std::string_view id);

 private:
  struct Entry {
    std::string name;
    std::string csrf_token;
    Clock::time_point expires;
  };
  void expire(Clock::time_point now);

  std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> by_id_;
  Clock::time_point next_sweep_{};
};

// Failed logins per client address within the last minute.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int max_failures = 5;
  static constexpr std::chrono::seconds window{60};

  bool limited(const std::string& address, Clock::time_point now = Clock::now());
  void failed(const std::string& address, Clock::time_point now = Clock::now());

 private:
  void forget_old(std::deque<Clock::time_point>& times, Clock::time_point now);
  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> failures_;
  // How many addresses failures_ holds: while none, nobody is limited and
  // a request needs no lock to learn it.
  std::atomic<std::size_t> failing_{0};
};

// Bearer tokens against their configured hashes. A verified token is
// remembered by its keyed fingerprint, so only the first request with it
// pays for argon2id.
class Tokens {
 public:
  explicit Tokens(std::vector<ApiToken> tokens) : tokens_(std::move(tokens)) {}
  // The token's name, or nothing. Slow on a token not seen before.
  std::optional<std::string> verify(std::string_view token);
  // The name of a token verified before, or nothing; quick.
  std::optional<std::string> known(std::string_view token);

 private:
  std::vector<ApiToken> tokens_;
  std::shared_mutex mutex_;                                // every request reads; a new token writes once
  std::unordered_map<std::string, std::string> verified_;  // fingerprint -> name
};

// The value of the header `Authorization: Bearer TOKEN`, or nothing.
std::optional<std::string_view> bearer_token(std::string_view authorization);
// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string_view> cookie_value(std::string_view cookies, std::string_view name);

}  // namespace gantry
