// gantry's configuration file (TOML): what it listens on, its operators and
// tokens, and the bouncers it watches. Every problem names the key and line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gantry {

struct ListenAddress {
  std::string host;        // an IP address (IPv6 without brackets)
  std::uint16_t port = 0;  // 0: a free port
};

struct Operator {
  std::string name;
  std::string password_hash;  // argon2id, as `gantry hash-password` prints it
};

struct ApiToken {
  std::string name;
  std::string token_hash;  // argon2id of the token
};

struct IrcAddress {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;  // ircs://: TLS with the certificate verified against the host name
  std::string text;  // as configured, for people
};

struct Bouncer {
  std::string name;
  std::string database;  // a libpq connection string or URI, passed to libpq unchanged
  std::optional<IrcAddress> irc;
};

struct Config {
  std::string path;  // where it was read from
  ListenAddress listen{"127.0.0.1", 8080};
  std::optional<std::string> audit_log;
  bool secure_cookies = false;
  int http_threads = 2;
  int max_connections = 1024;
  std::chrono::milliseconds watcher_interval{30'000};
  std::chrono::milliseconds watcher_timeout{5'000};
  std::optional<std::string> watcher_ca_file;  // PEM certificates trusted for ircs:// besides the system's
  int migration_jobs = 4;
  int migration_queue = 32;  // waiting for one of the `jobs` places; over it, refused
  std::optional<std::string> metrics_token_hash;
  std::vector<Operator> operators;
  std::vector<ApiToken> api_tokens;
  std::vector<Bouncer> bouncers;

  const Bouncer* find_bouncer(std::string_view name) const;
};

inline constexpr const char* default_config_path = "/etc/gantry/gantry.toml";

// Reads and checks the file; the error is one line, "FILE:LINE: what".
std::expected<Config, std::string> load_config(const std::string& path);
// The same for a text already in memory (`path` only names it in errors).
std::expected<Config, std::string> parse_config(std::string_view text, const std::string& path);

// "30s", "500ms", "2m", "1h".
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text);
// "127.0.0.1:8080", "[::1]:8080".
std::optional<ListenAddress> parse_listen(std::string_view text);
// "irc://host[:port]", "ircs://host[:port]".
std::optional<IrcAddress> parse_irc(std::string_view text);

}  // namespace gantry
