// Descriptions of migration errors for people.
#include <brindle/migrate.hpp>

#include <cstdio>

namespace brindle::migrate {

namespace {

// Quotes a caller's name; control bytes are shown escaped so that a hostile
// name cannot steer a terminal. The carried value itself stays untouched.
std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const MigrateError& error) {
  struct Describe {
    std::string operator()(const UserNotFound& e) const {
      return "user " + quoted(e.username) + " not found";
    }
    std::string operator()(const NetworkNotFound& e) const {
      return "no network named or addressed " + quoted(e.network);
    }
    std::string operator()(const Db& e) const { return "database: " + e.error.describe(); }
  };
  return std::visit(Describe{}, error);
}

}  // namespace brindle::migrate
