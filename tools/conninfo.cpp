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

bool is_secret_keyword(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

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
  return Database{std::move(role), std::move(conninfo), std::move(display), {}};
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
    out += is_secret_keyword(o->keyword) ? std::string("****") : quote_value(o->val);
  }
  return out.empty() ? "(libpq defaults)" : out;
}

std::vector<std::string> secrets_of(std::string_view conninfo) {
  std::vector<std::string> out;
  const Options options = parse(conninfo);
  if (!options) return out;
  for (const PQconninfoOption* o = options.get(); o->keyword != nullptr; ++o)
    if (is_secret_keyword(o->keyword) && o->val != nullptr && *o->val != '\0') out.emplace_back(o->val);
  return out;
}

}  // namespace brindle::cli
