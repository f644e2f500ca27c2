/*
 * Turns TOML text into a checked Config, or into one line of error text. load_config reads the
 * file and hands its text to parse_config, which parses it and walks the tables through
 * TableReader; that reader records the keys asked for, so leftovers can be refused once a table is
 * read. Failed checks throw ConfigError from any depth and parse_config catches it, so callers get
 * a std::expected instead. Absent optional keys leave Config's defaults in place.
 */
#include "gantry/config.hpp"

#include "report/conninfo.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace gantry {
namespace {

// Carries a finished message, position included, out of nested readers and lambdas up to
// parse_config, where it is caught.
struct ConfigError {
  std::string message;
};

// Reads one table's keys, refusing those it does not know.
class TableReader {
 public:
  // Table and path are held by reference, so both must outlive the reader. `where` is the prefix
  // for messages: "http." makes the key threads show as 'http.threads'.
  TableReader(const toml::table& table, std::string where, const std::string& path)
      : table_(table), where_(std::move(where)), path_(path) {}

  template <class T>
  std::optional<T> get(std::string_view key) {
    known_.insert(std::string(key));
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    // value_exact does not convert: threads = "4" or 4.0 is refused rather than read as 4.
    if (auto v = node->value_exact<T>()) return *v;
    throw ConfigError{at(*node) + name(key) + " must be " + type_name<T>()};
  }

  template <class T>
  T required(std::string_view key) {
    auto v = get<T>(key);
    if (!v) throw ConfigError{at(table_) + "missing key " + name(key)};
    return *v;
  }

  // A key read by someone else (a table, an array of tables).
  void known(std::string_view key) { known_.insert(std::string(key)); }

  // The error for a key's value that is of the right type but not allowed.
  [[noreturn]] void bad(std::string_view key, std::string_view why) const {
    // An absent key has no line of its own, so the error falls back to the table's line.
    const toml::node* node = table_.get(key);
    throw ConfigError{at(node ? *node : static_cast<const toml::node&>(table_)) + name(key) + " " +
                      std::string(why)};
  }

  // Refuses the keys nobody asked for.
  void finish() const {
    // Must run after the table's get, required and known calls; a key first read later would be
    // reported as unknown.
    for (auto&& [key, node] : table_) {
      if (!known_.contains(std::string(key.str())))
        throw ConfigError{at(node) + "unknown key " + name(key.str())};
    }
  }

  std::string at(const toml::node& node) const {
    return path_ + ":" + std::to_string(node.source().begin.line) + ": ";
  }

 private:
  std::string name(std::string_view key) const { return "'" + where_ + std::string(key) + "'"; }

  template <class T>
  static const char* type_name() {
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
    if constexpr (std::is_same_v<T, bool>) return "true or false";
    return "a value of another type";
  }

  const toml::table& table_;
  std::string where_;
  const std::string& path_;
  std::set<std::string> known_;
};

bool valid_name(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::chrono::milliseconds duration(TableReader& r, std::string_view key, std::chrono::milliseconds fallback) {
  auto text = r.get<std::string>(key);
  if (!text) return fallback;
  auto d = parse_duration(*text);
  // A zero passes parse_duration but is refused here, as is "0.4ms", which rounds to 0.
  if (!d || d->count() <= 0) r.bad(key, "must be a duration such as \"30s\" or \"500ms\"");
  return *d;
}

// Why `path` cannot serve as certificates to trust, if it cannot.
std::optional<std::string> ca_file_problem(const std::string& path) {
  if (path.empty()) return "must name a file";
  // This context is thrown away: loading into it only shows whether the file can be used. Config
  // keeps the path, not the certificates.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  tls.load_verify_file(path, ec);
  if (ec) return "cannot be read as PEM certificates (" + path + "): " + ec.message();
  return std::nullopt;
}

int integer(TableReader& r, std::string_view key, int fallback, int low, int high) {
  auto v = r.get<std::int64_t>(key);
  if (!v) return fallback;
  // Compared while still 64 bits wide, so a value such as 4294967297 is refused instead of being
  // cut to 1 by the cast.
  if (*v < low || *v > high)
    r.bad(key, "must be between " + std::to_string(low) + " and " + std::to_string(high));
  return static_cast<int>(*v);
}

std::string argon2id_hash(TableReader& r, std::string_view key) {
  auto hash = r.required<std::string>(key);
  if (!hash.starts_with("$argon2id$")) r.bad(key, "must be an argon2id hash (see gantry hash-password)");
  return hash;
}

// The tables of an array of tables, each read by `read`.
template <class Read>
void each_table(const toml::table& root, std::string_view key, const std::string& path, Read read) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return;
  // `[operators]` is a table and `operators = [1]` an array without tables; both are refused here,
  // which makes dereferencing as_table() below valid for each element.
  const toml::array* array = node->as_array();
  if (array == nullptr || !array->is_array_of_tables())
    throw ConfigError{path + ":" + std::to_string(node->source().begin.line) + ": '" + std::string(key) +
                      "' must be an array of tables ([[" + std::string(key) + "]])"};
  for (const toml::node& element : *array) {
    TableReader r(*element.as_table(), std::string(key) + ".", path);
    read(r);
    r.finish();
  }
}

// Checks only the newest item against the earlier ones, so it must run after each push_back and
// never on an empty vector; the error then carries the line of the repeated name.
template <class T>
void refuse_duplicate(const std::vector<T>& items, TableReader& r, std::string_view what) {
  const auto& last = items.back();
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (items[i].name == last.name)
      r.bad("name", "names the " + std::string(what) + " \"" + last.name + "\" twice");
  }
}

// The first failed check throws, so one problem is reported per run, in the order read here rather
// than the file's order.
Config read(const toml::table& root, const std::string& path) {
  Config c;
  c.path = path;
  TableReader top(root, "", path);
  if (auto listen = top.get<std::string>("listen")) {
    auto l = parse_listen(*listen);
    if (!l)
      top.bad("listen", "must be an IP address and a port, such as \"127.0.0.1:8080\" or \"[::1]:8080\"");
    c.listen = *l;
  }
  if (auto audit = top.get<std::string>("audit_log")) {
    if (audit->empty()) top.bad("audit_log", "must name a file");
    c.audit_log = *audit;
  }
  c.secure_cookies = top.get<bool>("secure_cookies").value_or(false);

  // Marks the name known even when the section is absent, and runs finish() on a present one, so a
  // misspelt key inside, such as http.thread, is refused like one at the top.
  auto section = [&](std::string_view name, auto read_section) {
    top.known(name);
    const toml::node* node = root.get(name);
    if (node == nullptr) return;
    const toml::table* table = node->as_table();
    if (table == nullptr) throw ConfigError{top.at(*node) + "'" + std::string(name) + "' must be a table"};
    TableReader r(*table, std::string(name) + ".", path);
    read_section(r);
    r.finish();
  };
  section("http", [&](TableReader& r) {
    c.http_threads = integer(r, "threads", c.http_threads, 1, 64);
    c.max_connections = integer(r, "max_connections", c.max_connections, 1, 1'000'000);
  });
  section("watcher", [&](TableReader& r) {
    c.watcher_interval = duration(r, "interval", c.watcher_interval);
    c.watcher_timeout = duration(r, "timeout", c.watcher_timeout);
    if (auto ca = r.get<std::string>("ca_file")) {
      if (auto problem = ca_file_problem(*ca)) r.bad("ca_file", *problem);
      c.watcher_ca_file = *ca;
    }
  });
  section("migrations", [&](TableReader& r) {
    c.migration_jobs = integer(r, "jobs", c.migration_jobs, 1, 64);
    c.migration_queue = integer(r, "queue", c.migration_queue, 0, 10'000);
  });
  section("metrics", [&](TableReader& r) {
    // argon2id_hash insists on its key, so the plain get comes first to keep token_hash optional.
    if (r.get<std::string>("token_hash")) c.metrics_token_hash = argon2id_hash(r, "token_hash");
  });

  // each_table does not go through `top`, so its keys are marked here; otherwise finish() would
  // refuse them.
  for (std::string_view array : {"operators", "api_tokens", "bouncers"}) top.known(array);
  each_table(root, "operators", path, [&](TableReader& r) {
    Operator op{r.required<std::string>("name"), argon2id_hash(r, "password_hash")};
    if (!valid_name(op.name)) r.bad("name", "must be 1 to 64 letters, digits, '.', '-' or '_'");
    c.operators.push_back(std::move(op));
    refuse_duplicate(c.operators, r, "operator");
  });
  each_table(root, "api_tokens", path, [&](TableReader& r) {
    ApiToken t{r.required<std::string>("name"), argon2id_hash(r, "token_hash")};
    if (!valid_name(t.name)) r.bad("name", "must be 1 to 64 letters, digits, '.', '-' or '_'");
    c.api_tokens.push_back(std::move(t));
    refuse_duplicate(c.api_tokens, r, "token");
  });
  each_table(root, "bouncers", path, [&](TableReader& r) {
    Bouncer b{r.required<std::string>("name"), r.required<std::string>("database"), std::nullopt};
    if (!valid_name(b.name)) r.bad("name", "must be 1 to 64 letters, digits, '.', '-' or '_'");
    if (auto problem = brindle::cli::conninfo_problem(b.database))
      r.bad("database", "is not a connection string libpq reads: " + *problem);
    if (auto irc = r.get<std::string>("irc")) {
      b.irc = parse_irc(*irc);
      if (!b.irc) r.bad("irc", "must be irc://HOST[:PORT] or ircs://HOST[:PORT]");
    }
    c.bouncers.push_back(std::move(b));
    refuse_duplicate(c.bouncers, r, "bouncer");
  });
  top.finish();
  return c;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "80x"; the range check keeps the cast to 16 bits
  // from turning 65537 into 1. Zero passes, and parse_irc refuses it itself.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

// The pointer leads into `bouncers`, so it holds only while that vector is unchanged. Null means
// no bouncer has the name.
const Bouncer* Config::find_bouncer(std::string_view name) const {
  for (const Bouncer& b : bouncers)
    if (b.name == name) return &b;
  return nullptr;
}

std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value < 0) return std::nullopt;
  // What follows the number is compared whole: "1.5s" leaves "s" and gives 1500 ms, while "30"
  // leaves nothing and "1 s" leaves " s", so both are refused.
  const std::string_view unit(end, text.data() + text.size());
  double ms = 0;
  if (unit == "ms")
    ms = value;
  else if (unit == "s")
    ms = value * 1000;
  else if (unit == "m")
    ms = value * 60'000;
  else if (unit == "h")
    ms = value * 3'600'000;
  else
    return std::nullopt;
  // The bound keeps the cast to 64 bits in range; adding 0.5 then rounds to the nearest
  // millisecond, so "0.6ms" gives 1.
  if (ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms + 0.5));
}

std::optional<ListenAddress> parse_listen(std::string_view text) {
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // then come off for make_address, which resolves nothing, so host names are refused.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parse_port(text.substr(colon + 1));
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!port || ec) return std::nullopt;
  return ListenAddress{std::string(host), *port};
}

std::optional<IrcAddress> parse_irc(std::string_view text) {
  auto url = boost::urls::parse_uri(text);
  if (!url) return std::nullopt;
  IrcAddress a;
  a.text = std::string(text);
  if (url->scheme() == "irc")
    a.tls = false;
  else if (url->scheme() == "ircs")
    a.tls = true;
  else
    return std::nullopt;
  if (!url->has_authority() || url->has_userinfo() || url->host().empty()) return std::nullopt;
  if (!url->encoded_path().empty() && url->encoded_path() != "/") return std::nullopt;
  if (url->has_query() || url->has_fragment()) return std::nullopt;
  // host_name() is empty for an IP address, where host_address() holds the text; IPv6 is then
  // written again from its parsed form, without brackets.
  a.host = url->host_name().empty() ? std::string(url->host_address()) : std::string(url->host_name());
  if (url->host_type() == boost::urls::host_type::ipv6)
    a.host = std::string(url->host_ipv6_address().to_string());
  if (url->has_port()) {
    auto port = parse_port(url->port());
    if (!port || *port == 0) return std::nullopt;
    a.port = *port;
  } else {
    a.port = a.tls ? 6697 : 6667;
  }
  return a;
}

std::expected<Config, std::string> parse_config(std::string_view text, const std::string& path) {
  try {
    const toml::table root = toml::parse(text, path);
    return read(root, path);
  } catch (const toml::parse_error& e) {
    return std::unexpected(path + ":" + std::to_string(e.source().begin.line) + ": " +
                           std::string(e.description()));
  } catch (const ConfigError& e) {
    return std::unexpected(e.message);
  }
}

std::expected<Config, std::string> load_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on `text`, not badbit on `in`, so it is no error: it parses as an
  // empty table and yields the defaults.
  if (in.bad()) return std::unexpected(path + ": cannot be read: " + std::strerror(errno));
  return parse_config(text.str(), path);
}

}  // namespace gantry
