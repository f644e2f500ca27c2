#include "conninfo.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

namespace brindle::cli {
namespace {

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// libpq's parse; its error text may quote pieces of the string, so it is dropped.
Options parse(std::string_view conninfo) {
  char* error = nullptr;
  Options options(PQconninfoParse(std::string(conninfo).c_str(), &error));
  if (error != nullptr) PQfreemem(error);
  return options;
}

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
    const bool keep = punctuation || is_keyword(quoted) || (names_a_keyword && looks_like_keyword(quoted));
    out += keep ? "\"" + std::string(quoted) + "\"" : std::string("\"...\"");
    at = close + 1;
  }
  return out;
}

bool is_secret_keyword(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

// A value that reads as a secret keyword's setting ("host= password=x" gives
// host the value "password=x": libpq takes the word after an empty value as
// the value) was meant as that secret, so it is hidden as one.
bool holds_secret_setting(std::string_view value) {
  return value.find("password=") != std::string_view::npos;
}

bool is_secret(const PQconninfoOption& o) {
  return is_secret_keyword(o.keyword) || holds_secret_setting(o.val);
}

// A value in the quoting libpq's keyword=value syntax reads back.
std::string quote_value(std::string_view v) {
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
  if (option) return option;
  const char* v = std::getenv(env_name);
  if (v != nullptr && *v != '\0') return std::string(v);
  return std::nullopt;
}

Database make_database(std::string role, std::string conninfo) {
  std::string display = masked(conninfo);
  std::optional<std::string> lock = lock_timeout_in_options(conninfo);
  return Database{std::move(role), std::move(conninfo), std::move(display), {}, false, std::move(lock),
                  nullptr};
}

move::Database Database::endpoint() const {
  return {.conninfo = conninfo,
          .limits = limits,
          .connection_defaults = connection_defaults(),
          .options_set_lock_timeout = options_lock_timeout.has_value(),
          .trust_objects = trust_objects,
          .password = password};
}

std::vector<std::pair<std::string, std::string>> connection_defaults() {
  std::vector<std::pair<std::string, std::string>> out;
  if (const char* env = std::getenv("PGCLIENTENCODING"); env == nullptr || *env == '\0')
    out.emplace_back("client_encoding", "UTF8");
  out.emplace_back("fallback_application_name", "brindle");
  return out;
}

std::optional<std::string> lock_timeout_in_options(std::string_view conninfo) {
  std::optional<std::string> options;
  if (const Options parsed = parse(conninfo))
    for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o)
      if (std::string_view(o->keyword) == "options" && o->val != nullptr && *o->val != '\0') options = o->val;
  if (!options) options = option_or_env(std::nullopt, "PGOPTIONS");
  if (!options) return std::nullopt;
  // Words split at unescaped whitespace, a backslash taking the next byte as it is.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < options->size(); ++i) {
    const char ch = (*options)[i];
    if (ch == '\\' && i + 1 < options->size()) {
      words.back() += (*options)[++i];
    } else if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (!words.back().empty()) words.emplace_back();
    } else {
      words.back() += ch;
    }
  }
  // The server's spelling: "-c name=value", "-cname=value" or "--name=value", dashes as underscores.
  std::optional<std::string> found;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string setting;
    if (words[i] == "-c" && i + 1 < words.size())
      setting = words[++i];
    else if (words[i].starts_with("--"))
      setting = words[i].substr(2);
    else if (words[i].starts_with("-c"))
      setting = words[i].substr(2);
    const auto eq = setting.find('=');
    if (eq == std::string::npos) continue;
    std::string name = setting.substr(0, eq);
    for (char& ch : name)
      if (ch == '-') ch = '_';
    if (name == "lock_timeout") found = setting.substr(eq + 1);  // the last one counts
  }
  return found;
}

std::optional<std::string> conninfo_problem(std::string_view conninfo) {
  char* error = nullptr;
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
    if (o->val == nullptr || *o->val == '\0') continue;
    if (!out.empty()) out += ' ';
    out += o->keyword;
    out += '=';
    out += is_secret(*o) ? std::string("****") : quote_value(o->val);
  }
  return out.empty() ? "(libpq defaults)" : out;
}

std::vector<std::string> secrets_of(std::string_view conninfo) {
  std::vector<std::string> out;
  const Options options = parse(conninfo);
  if (!options) return out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
    if (o->val != nullptr && *o->val != '\0' && is_secret(*o)) out.emplace_back(o->val);
  return out;
}

}  // namespace brindle::cli
