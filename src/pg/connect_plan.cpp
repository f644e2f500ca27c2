/*
 * Turns a connection string into a list of attempts with one time limit for each, and takes apart
 * the message of an attempt that failed. The string is parsed by libpq, and the environment fills
 * in hosts, ports and the timeout where the string is silent. A single host leaves the string to
 * libpq whole; several are split into one set of keywords per host. The error half works on
 * message text alone and shares nothing with the planning.
 */
#include "pg/connect_plan.hpp"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace brindle::pg::detail {
namespace {

// libpq allocates the parsed options as one array, which only PQconninfoFree releases in full.
struct FreeOptions {
  void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};

// Empty pieces are kept, because hosts, addresses and ports pair up by position: "a,,b" gives
// three entries and "" gives one empty entry.
std::vector<std::string> split_commas(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as not set.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool is_sqlstate_char(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Three outcomes: an error for text that is not a number, no value for no limit, or the limit
// itself.
std::expected<std::optional<std::chrono::milliseconds>, Error> parse_connect_timeout(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text has to be used up, so "10s" and "1.5" are refused, as is a number too large for
  // a long.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::unexpected(Error(ErrorKind::connection, "connect_timeout is not a whole number of seconds"));
  if (seconds <= 0) return std::nullopt;
  if (seconds == 1) seconds = 2;
  return std::chrono::seconds(seconds);
}

std::expected<ConnectPlan, Error> plan_connect(const std::string& conninfo,
                                               std::optional<std::chrono::milliseconds> fallback) {
  // libpq's parse errors quote pieces of the string, which may be a
  // password, so they are not passed on.
  char* parse_error = nullptr;
  std::unique_ptr<PQconninfoOption, FreeOptions> parsed(PQconninfoParse(conninfo.c_str(), &parse_error));
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr)
    return std::unexpected(Error(ErrorKind::connection, "the connection string is not valid"));

  std::optional<std::string> host, hostaddr, port, timeout_text;
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    // A null value means the string does not mention the keyword, which leaves the environment or
    // the fallback to decide.
    if (o->val == nullptr) continue;
    const std::string_view k = o->keyword;
    if (k == "host") host = o->val;
    if (k == "hostaddr") hostaddr = o->val;
    if (k == "port") port = o->val;
    if (k == "connect_timeout") timeout_text = o->val;
  }

  ConnectPlan plan;
  if (!timeout_text) timeout_text = env("PGCONNECT_TIMEOUT");
  if (timeout_text) {
    auto t = parse_connect_timeout(*timeout_text);
    if (!t) return std::unexpected(std::move(t.error()));
    // May be no value, and that stands: connect_timeout=0 waits without limit even when the caller
    // gave a fallback of ten seconds.
    plan.timeout = *t;
  } else {
    plan.timeout = fallback;
  }

  if (!host) host = env("PGHOST");
  if (!hostaddr) hostaddr = env("PGHOSTADDR");
  if (!port) port = env("PGPORT");
  const std::vector<std::string> hosts = host ? split_commas(*host) : std::vector<std::string>{};
  const std::vector<std::string> addrs = hostaddr ? split_commas(*hostaddr) : std::vector<std::string>{};
  const std::size_t n = std::max(hosts.size(), addrs.size());
  // An attempt without keywords tells start_attempt to pass the string on whole, so libpq applies
  // its own defaults.
  if (n <= 1) {
    plan.attempts.push_back({});
    return plan;
  }
  // The same pairing rules libpq applies, so a malformed list fails as it would.
  const std::vector<std::string> ports = port ? split_commas(*port) : std::vector<std::string>{};
  // Hosts and addresses must be equally many when both are given. A single port serves every host;
  // otherwise there must be one for each, so two hosts with three ports fail.
  if ((!hosts.empty() && !addrs.empty() && hosts.size() != addrs.size()) ||
      (ports.size() > 1 && ports.size() != n))
    return std::unexpected(
        Error(ErrorKind::connection, "the connection string's host, hostaddr and port lists do not pair up"));

  for (std::size_t i = 0; i < n; ++i) {
    ConnectAttempt a;
    for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
      const std::string_view k = o->keyword;
      // The three list keywords are left out here and added below with only this host's entry.
      if (o->val == nullptr || k == "host" || k == "hostaddr" || k == "port") continue;
      a.keywords.emplace_back(k);
      a.values.emplace_back(o->val);
    }
    auto add = [&](const char* keyword, const std::string& value) {
      a.keywords.emplace_back(keyword);
      a.values.push_back(value);
    };
    if (!hosts.empty()) add("host", hosts[i]);
    if (!addrs.empty()) add("hostaddr", addrs[i]);
    if (!ports.empty()) add("port", ports.size() == 1 ? ports[0] : ports[i]);
    // Messages name the host, or the address when the host entry is empty or absent.
    a.host = !hosts.empty() && !hosts[i].empty() ? hosts[i] : (!addrs.empty() ? addrs[i] : "");
    plan.attempts.push_back(std::move(a));
  }
  return plan;
}

ErrorFields connect_error_fields(std::string message) {
  ErrorFields f;
  // Verbose messages end in a LOCATION line naming the server's source code.
  for (auto at = message.find("\nLOCATION:"); at != std::string::npos; at = message.find("\nLOCATION:")) {
    // Cuts from the line break before LOCATION up to the next one, or to the end, so that text
    // after it stays. The search repeats because a message can hold several.
    const auto end = message.find('\n', at + 1);
    message.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  for (std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
    const auto at = message.find(severity);
    if (at == std::string::npos) continue;
    const auto code = at + severity.size();
    // Wants five characters, a colon and a space after the severity, as in "FATAL:  28P01:
    // password ...". The length is tested first so that the reads below stay inside the message.
    if (message.size() < code + 7 || message.compare(code + 5, 2, ": ") != 0) continue;
    bool valid = true;
    for (std::size_t i = 0; i < 5; ++i) valid = valid && is_sqlstate_char(message[code + i]);
    if (!valid) continue;
    f.severity = std::string(severity.substr(0, severity.size() - 3));
    f.sqlstate = message.substr(code, 5);
    // Removes the code and its separator, leaving "FATAL:  password ...". If neither severity
    // matches, as with a failure libpq reports itself, the message is kept and sqlstate stays
    // empty.
    message.erase(code, 7);
    break;
  }
  f.message = std::move(message);
  return f;
}

}  // namespace brindle::pg::detail
