/*
 * Tells who a request comes from and whether an address has failed too often. The two header
 * parsers return views into the header they are given; a token is then looked up by its
 * fingerprint or checked against the configured hashes, and a session id is looked up in memory.
 * Old sessions and failures are dropped when later calls come in, not by a timer. Sessions,
 * failures and tokens each have a mutex of their own.
 */
#include "gantry/auth.hpp"

#include "gantry/passwords.hpp"

namespace gantry {

NewSession Sessions::open(const std::string& operator_name) {
  NewSession s{random_hex(32), random_hex(32)};
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  expire(now);
  by_id_[s.id] = Entry{operator_name, s.csrf_token, now + lifetime_};
  return s;
}

std::optional<Principal> Sessions::find(std::string_view id) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = by_id_.find(std::string(id));
  // The sweep runs at most once a minute, so an expired entry may still be in the map: with a
  // sweep at 0 s and expiry at 10 s, it is there at 30 s and must be refused here.
  if (it == by_id_.end() || it->second.expires <= now) return std::nullopt;
  it->second.expires = now + lifetime_;
  return Principal{it->second.name, true, it->second.csrf_token};
}

void Sessions::close(std::string_view id) {
  std::lock_guard lock(mutex_);
  by_id_.erase(std::string(id));
}

void Sessions::expire(Clock::time_point now) {
  if (now < next_sweep_) return;
  std::erase_if(by_id_, [&](const auto& e) { return e.second.expires <= now; });
  next_sweep_ = now + std::chrono::minutes(1);
}

void LoginLimiter::forget_old(std::deque<Clock::time_point>& times, Clock::time_point now) {
  while (!times.empty() && times.front() + window <= now) times.pop_front();
}

bool LoginLimiter::limited(const std::string& address, Clock::time_point now) {
  if (failing_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return false;
  forget_old(it->second, now);
  if (it->second.empty()) {
    failures_.erase(it);
    failing_.store(failures_.size(), std::memory_order_release);
    return false;
  }
  // With failures at 0, 10, 20, 30 and 40 s the address is limited at 50 s; at 60 s the first one
  // drops out, four remain and it is admitted.
  return static_cast<int>(it->second.size()) >= max_failures;
}

void LoginLimiter::failed(const std::string& address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& times = failures_[address];
  forget_old(times, now);
  times.push_back(now);
  // Addresses that stopped failing go at the next failure of anyone.
  for (auto it = failures_.begin(); it != failures_.end();) {
    forget_old(it->second, now);
    it = it->second.empty() ? failures_.erase(it) : std::next(it);
  }
  failing_.store(failures_.size(), std::memory_order_release);
}

std::optional<std::string> Tokens::known(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string print = fingerprint(token);
  std::shared_lock lock(mutex_);
  if (auto it = verified_.find(print); it != verified_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> Tokens::verify(std::string_view token) {
  if (token.empty()) return std::nullopt;
  const std::string print = fingerprint(token);
  {
    std::shared_lock lock(mutex_);
    if (auto it = verified_.find(print); it != verified_.end()) return it->second;
  }
  // The slow hash check runs without the lock, so requests with known tokens go on meanwhile. Two
  // threads may check the same new token at once; both then store the same name.
  for (const ApiToken& t : tokens_) {
    if (verify_password(t.token_hash, token)) {
      std::lock_guard lock(mutex_);
      verified_[print] = t.name;
      return t.name;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view scheme = "Bearer ";
  if (authorization.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char a = authorization[i], b = scheme[i];
    // Setting bit 0x20 turns an ASCII capital into its small letter, so BEARER matches too; the
    // space already has that bit.
    if ((a | 0x20) != (b | 0x20)) return std::nullopt;
  }
  auto token = authorization.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string_view> cookie_value(std::string_view cookies, std::string_view name) {
  while (!cookies.empty()) {
    auto end = cookies.find(';');
    std::string_view pair = cookies.substr(0, end);
    cookies = end == std::string_view::npos ? std::string_view{} : cookies.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // The value is all that follows the first equals sign, so it may contain more of them; the
    // first cookie of that name wins.
    if (pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace gantry
