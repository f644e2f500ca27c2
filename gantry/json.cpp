/*
 * Turns gantry's status and database summaries into JSON values, and those into text. The
 * to_json() overloads build on each other: a bouncer's document holds a check's and the counts', a
 * user's detail holds its networks'. A value that is not known appears as null, so its key is
 * present either way. Instants pass through rfc3339(), whose two overloads meet in the one for
 * database timestamps.
 */
#include "gantry/json.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace gantry {
namespace {

// Keeps "not known" apart from zero: an empty optional becomes null, while one holding 0 becomes
// 0.
template <class T>
nlohmann::json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  // Drops what is finer than a microsecond.
  return rfc3339(std::chrono::time_point_cast<std::chrono::microseconds>(t));
}

std::string rfc3339(brindle::pg::Timestamp t) {
  // The two infinities are sentinels with no calendar date, so they must be caught before the
  // arithmetic below.
  if (t == brindle::pg::timestamp_infinity) return "infinity";
  if (t == brindle::pg::timestamp_minus_infinity) return "-infinity";
  // floor rounds down before 1970 too, which keeps the remainders from going negative. One
  // microsecond before the epoch gives second -1, 999999 microseconds and day -1, written
  // "1969-12-31T23:59:59.999999Z".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = (t - seconds).count();
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(seconds - days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Six digits with leading zeros: 1500 microseconds give ".001500", and a whole second gets no
  // fraction.
  if (micros != 0) out += fmt::format(".{:06}", micros);
  return out + "Z";
}

nlohmann::json to_json(const CheckResult& c) {
  return {{"up", c.up},
          {"checked_at", c.checked_at ? nlohmann::json(rfc3339(*c.checked_at)) : nlohmann::json(nullptr)},
          {"latency_ms", optional_json(c.latency_ms)},
          {"error", c.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.error)}};
}

nlohmann::json to_json(const SojuCounts& c) {
  return {{"users", c.users},
          {"users_enabled", c.users_enabled},
          {"networks", c.networks},
          {"networks_enabled", c.networks_enabled},
          {"channels", c.channels},
          {"messages", optional_json(c.messages)},
          {"web_push_subscriptions", c.web_push_subscriptions}};
}

// The server's version comes from the facts but is shown under "database", so it is added to the
// check's object. Without facts both it and "counts" are null; "irc" is null when there is no
// result of that check.
nlohmann::json to_json(const BouncerStatus& s) {
  nlohmann::json database = to_json(s.database);
  database["server_version"] = s.facts ? nlohmann::json(s.facts->server_version) : nlohmann::json(nullptr);
  return {{"name", s.name},
          {"database", std::move(database)},
          {"irc", s.irc ? to_json(*s.irc) : nlohmann::json(nullptr)},
          {"counts", s.facts ? to_json(s.facts->counts) : nlohmann::json(nullptr)}};
}

nlohmann::json to_json(const UserSummary& u) {
  return {{"username", u.username}, {"enabled", u.enabled},   {"admin", u.admin},
          {"networks", u.networks}, {"channels", u.channels}, {"messages", optional_json(u.messages)}};
}

nlohmann::json to_json(const NetworkSummary& n) {
  return {{"id", n.id},           {"name", optional_json(n.name)}, {"addr", n.addr},
          {"enabled", n.enabled}, {"channels", n.channels},        {"messages", optional_json(n.messages)}};
}

nlohmann::json to_json(const UserDetail& u) {
  nlohmann::json networks = nlohmann::json::array();
  for (const auto& n : u.networks) networks.push_back(to_json(n));
  return {{"username", u.username},
          {"enabled", u.enabled},
          {"admin", u.admin},
          {"created_at", rfc3339(u.created_at)},
          {"networks", std::move(networks)}};
}

}  // namespace gantry
