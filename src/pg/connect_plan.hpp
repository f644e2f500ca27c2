// How Connection::connect goes about connecting: the attempts it makes, one
// per host when the connection string names several, and how long each may
// take.
#pragma once

#include <brindle/pg.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brindle::pg::detail {

// One attempt: either the connection string as given (keywords empty), or
// keyword/value pairs naming a single host.
struct ConnectAttempt {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::string host;  // for messages: the host (or hostaddr) tried, "" for the string as given
};

struct ConnectPlan {
  std::vector<ConnectAttempt> attempts;
  std::optional<std::chrono::milliseconds> timeout;  // per attempt; none: wait as long as it takes
};

// A connect_timeout value as libpq reads it: whole seconds; zero, negative or
// empty is no limit; one second counts as two.
std::expected<std::optional<std::chrono::milliseconds>, Error> parse_connect_timeout(std::string_view text);

// The plan for `conninfo`. The timeout is the string's connect_timeout, else
// PGCONNECT_TIMEOUT, else `fallback`. Several hosts (in host or hostaddr,
// from the string or PGHOST/PGHOSTADDR) give one attempt each, in order, so
// the timeout bounds each host on its own.
std::expected<ConnectPlan, Error> plan_connect(const std::string& conninfo,
                                               std::optional<std::chrono::milliseconds> fallback);

// The SQLSTATE at the start of a verbose libpq message ("FATAL:  53300: ..."),
// and the message without it. Used for errors a server sends while refusing a
// connection.
ErrorFields connect_error_fields(std::string message);

}  // namespace brindle::pg::detail
