// Shared set-up for the tests that drive the `gantry` binary: two bouncer
// databases on the test cluster, a configuration with an operator and a
// token, the service started as a child, and a small HTTP client.
#pragma once

#include "support/cluster.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::test {

inline constexpr std::string_view operator_name = "ops";
inline constexpr std::string_view operator_password = "operator-SECRET-pw";
inline constexpr std::string_view api_token = "token-SECRET-0123456789";

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A TOML basic string holding `text`.
std::string toml_string(std::string_view text);

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a connection of its own to 127.0.0.1:`port`; throws when
// the connection fails or no answer comes within 30 s.
Answer http_request(int port, std::string_view method, std::string_view target, std::string body = "",
                    const Headers& headers = {});

// The argon2id hashes of the fixture's password and token, made once.
const std::string& operator_password_hash();
const std::string& api_token_hash();

// A running gantry; stopped (SIGTERM) when destroyed.
class Gantry {
 public:
  // Starts `gantry serve` on `config` (the text of the file) and waits for its "listening" line.
  explicit Gantry(const std::string& config);
  ~Gantry();

  int port() const { return port_; }
  Child& child() { return *child_; }

  Answer get(std::string_view target, const Headers& headers = {}) const;
  Answer get_with_token(std::string_view target) const;
  Answer post(std::string_view target, std::string body, const Headers& headers = {}) const;

  // Polls GET /api/bouncers until `done` holds for the document, or `limit` passes.
  template <class Done>
  nlohmann::json wait_for_bouncers(Done done,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json doc;
    do {
      doc = get_with_token("/api/bouncers").json();
      if (done(doc)) return doc;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the bouncers never reached the state waited for:\n" << doc.dump(2);
    return doc;
  }
  // Waits until every bouncer's database has been checked.
  nlohmann::json wait_for_first_checks() const;

  // Sends SIGTERM and waits for it to end.
  ProcessResult stop();

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// A test with two bouncers on the cluster: "eu1" (with the message store)
// and "eu2"; `extra` is added to the configuration's top level.
class GantryTest : public ::testing::Test {
 protected:
  Cluster& c = cluster();
  std::string db1 = c.create_database_with_extras();
  std::string db2 = c.create_database();

  // The configuration: listen on a free port, the operator and the token,
  // the two bouncers (each with `irc` when given), quick watcher checks.
  // `db1_conninfo` replaces eu1's database when given.
  std::string config(std::string_view extra = "", std::string_view irc1 = "",
                     std::string db1_conninfo = "") const;
  // Adds a user with `networks` networks of two channels each on `db`.
  void add_user(const std::string& db, const std::string& username, int networks = 1, bool enabled = true);
};

}  // namespace brindle::test
