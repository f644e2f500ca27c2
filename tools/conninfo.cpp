/*
 * Reads connection strings through libpq's own parser and derives what the program may print, what
 * it connects with and which values are secret. make_database ties this together: it masks the
 * string as given, then adds the UTF8 request to the copy used for connecting. A string libpq
 * rejects passes through unchanged and is displayed as a fixed text, so the reason comes from
 * conninfo_problem or from the connection attempt. Nothing is kept between calls; each one parses
 * again and frees libpq's array on return.
 */
#include "conninfo.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

namespace brindle::cli {
namespace {

// libpq hands out one array whose last entry has a null keyword, which is what ends the loops
// below. PQconninfoFree releases the strings along with it, so a keyword or val pointer must not
// outlive its Options.
struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// libpq's parse; its error text may quote pieces of the string, so it is dropped.
Options parse(std::string_view conninfo) {
  char* error = nullptr;
  // The std::string supplies the terminating NUL that a string_view does not promise.
  Options options(PQconninfoParse(std::string(conninfo).c_str(), &error));
  if (error != nullptr) PQfreemem(error);
  return options;
}

// The list is that of the linked libpq, so no copy has to be maintained here. If it cannot be
// obtained the answer is false, which makes without_values hide the word rather than show it.
bool is_keyword(std::string_view word) {
  const Options defaults(PQconndefaults());
  if (!defaults) return false;
  for (const PQconninfoOption* o = defaults.get(); o->keyword != nullptr; ++o)
    if (word == o->keyword) return true;
  return false;
}

bool looks_like_keyword(std::string_view word) {
  if (word.empty() || word.size() > 64) return false;
  for (char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// libpq's parse message with the quoted pieces that may be values hidden.
// Where libpq reports an unknown keyword, the quoted piece stands where a
// keyword goes, and is kept when it looks like one.
std::string without_values(std::string_view message) {
  if (const auto nl = message.find('\n'); nl != std::string_view::npos) message = message.substr(0, nl);
  const bool names_a_keyword =
      message.starts_with("invalid connection option") || message.starts_with("invalid URI query parameter");
  std::string out;
  std::size_t at = 0;
  while (at < message.size()) {
    const auto open = message.find('"', at);
    // With no opening quote, close becomes npos too, so the one test below covers both a message
    // without further quotes and an unpaired quote.
    const auto close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) {
      // An unpaired quote: what follows it might be a value.
      out += message.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at);
      if (open != std::string_view::npos) out += "\"...\"";
      break;
    }
    const std::string_view quoted = message.substr(open + 1, close - open - 1);
    out += message.substr(at, open - at);
    const bool punctuation = quoted.size() == 1 && !looks_like_keyword(quoted);  // such as "=" or "]"
    // For example, missing "=" after "abc" in connection info string keeps "=" as punctuation but
    // turns "abc" into "...", as it is no keyword and the message does not start with either
    // prefix above.
    const bool keep = punctuation || is_keyword(quoted) || (names_a_keyword && looks_like_keyword(quoted));
    out += keep ? "\"" + std::string(quoted) + "\"" : std::string("\"...\"");
    at = close + 1;
  }
  return out;
}

bool is_secret_keyword(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

// A value in the quoting libpq's keyword=value syntax reads back.
std::string quote_value(std::string_view v) {
  // An empty value must be quoted as '' to be visible as a value. A value such as o'k becomes
  // 'o\'k'.
  bool plain = !v.empty();
  for (char c : v)
    if (c == ' ' || c == '\'' || c == '\\' || c == '=' || c == '\t' || c == '\n') plain = false;
  if (plain) return std::string(v);
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::optional<std::string> option_or_env(const std::optional<std::string>& option, const char* env_name) {
  // An option given as an empty string still wins; only an empty variable counts as unset.
  if (option) return option;
  const char* v = std::getenv(env_name);
  if (v != nullptr && *v != '\0') return std::string(v);
  return std::nullopt;
}

Database make_database(std::string role, std::string conninfo) {
  // Must come before the next line, which moves conninfo away. It also keeps the added
  // client_encoding out of the display.
  std::string display = masked(conninfo);
  return Database{std::move(role), with_utf8_client_encoding(std::move(conninfo)), std::move(display), {}};
}

std::string with_utf8_client_encoding(std::string conninfo) {
  // libpq reads this variable itself, and a client_encoding in the string would override it.
  if (const char* env = std::getenv("PGCLIENTENCODING"); env != nullptr && *env != '\0') return conninfo;
  const Options options = parse(conninfo);
  if (!options) return conninfo;  // libpq will say why when connecting
  // PQconninfoParse fills in only what the string sets, not defaults, so a value found here was
  // given by the user.
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
    if (std::string_view(o->keyword) == "client_encoding" && o->val != nullptr && *o->val != '\0')
      return conninfo;
  const bool uri = conninfo.starts_with("postgresql://") || conninfo.starts_with("postgres://");
  // "host=db" becomes "host=db client_encoding=UTF8"; an empty string becomes the option alone,
  // without a leading space.
  if (!uri) return conninfo + (conninfo.empty() ? "" : " ") + "client_encoding=UTF8";
  if (conninfo.find('?') == std::string::npos) return conninfo + "?client_encoding=UTF8";
  // A URI ending in "?" or "&" takes the parameter directly; one ending in "?sslmode=require"
  // needs "&" first.
  const bool open_parameter = conninfo.ends_with("?") || conninfo.ends_with("&");
  return conninfo + (open_parameter ? "" : "&") + "client_encoding=UTF8";
}

std::optional<std::string> conninfo_problem(std::string_view conninfo) {
  char* error = nullptr;
  // Calls libpq directly because parse() drops the error text. That text must be copied into
  // problem before PQfreemem releases it; libpq leaves it null when out of memory, hence the fixed
  // wording.
  const Options options(PQconninfoParse(std::string(conninfo).c_str(), &error));
  std::optional<std::string> problem;
  if (!options) problem = error != nullptr ? without_values(error) : std::string("libpq cannot parse it");
  if (error != nullptr) PQfreemem(error);
  return problem;
}

std::string masked(std::string_view conninfo) {
  const Options options = parse(conninfo);
  if (!options) return "(a connection string that is not valid)";
  std::string out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o) {
    // Options the string leaves unset have a null value; skipping them keeps the output to what
    // was given.
    if (o->val == nullptr || *o->val == '\0') continue;
    if (!out.empty()) out += ' ';
    out += o->keyword;
    out += '=';
    out += is_secret_keyword(o->keyword) ? std::string("****") : quote_value(o->val);
  }
  return out.empty() ? "(libpq defaults)" : out;
}

// Returns copies, since libpq's strings are freed on return. A string that cannot be parsed yields
// an empty list, the same as one without passwords.
std::vector<std::string> secrets_of(std::string_view conninfo) {
  std::vector<std::string> out;
  const Options options = parse(conninfo);
  if (!options) return out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
    if (is_secret_keyword(o->keyword) && o->val != nullptr && *o->val != '\0') out.emplace_back(o->val);
  return out;
}

}  // namespace brindle::cli
