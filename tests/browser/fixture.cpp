// What the browser and Prometheus tests run gantry against: two bouncer
// databases on a throwaway cluster, seeded, an ngircd for the first bouncer's
// IRC listener, and a gantry serving both.
//
//   gantry_browser_fixture GANTRY WORKDIR
//
// prints one JSON line once gantry listens ({"url", "operator", "password",
// "metrics_token", "interval_ms", "bouncers"}), then answers one JSON line
// per command line on stdin:
//   stop-irc | start-irc            stops or restarts the ngircd
//   counts BOUNCER                  the seven counts, straight from its database
//   user BOUNCER USERNAME           {"exists", "snapshot", "messages"}
//   mark NAME                       keeps a dump of both databases under NAME
//   unchanged NAME                  {"unchanged", "changed": [bouncers]} against that dump
// and stops everything when stdin closes, exiting 1 unless gantry stopped
// on SIGTERM with exit 0.
#include "support/cluster.hpp"
#include "support/ngircd.hpp"
#include "support/process.hpp"
#include "support/seed.hpp"
#include "support/server_user.hpp"
#include "support/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace brindle::test;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view operator_name = "ops";
constexpr std::string_view operator_password = "correct horse battery staple";
constexpr std::string_view metrics_token = "scrape-token-for-tests";
constexpr int interval_ms = 1000;

// Users with a large history, so their moves take a few seconds: dave's to
// watch it run, erin's to cancel it.
constexpr int large_history = 300'000;
constexpr int cancelled_history = 150'000;

// A table under "User" that no move carries: a user with rows in it would
// leave them behind.
constexpr std::string_view notes_table =
    R"(CREATE TABLE "Note" (id SERIAL PRIMARY KEY, "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,)"
    R"( body TEXT NOT NULL))";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

SeedUser plain_user(std::string name, bool enabled = true, bool admin = false) {
  SeedUser u;
  u.username = std::move(name);
  u.password = "$2a$10$password-SECRET-" + u.username;
  u.enabled = enabled;
  u.admin = admin;
  SeedNetwork n;
  n.name = "libera";
  n.addr = "ircs://irc.libera.chat:6697";
  n.channels = {SeedChannel{.name = "#soju"}};
  u.networks.push_back(std::move(n));
  return u;
}

struct Bouncer {
  std::string name;
  std::string db;
};

json seven_counts(Cluster& c, const std::string& db) {
  const auto n = [&](std::string_view sql) { return count(c, db, sql); };
  return {
      {"users", n(R"(SELECT count(*) FROM "User")")},
      {"users_enabled", n(R"(SELECT count(*) FROM "User" WHERE enabled)")},
      {"networks", n(R"(SELECT count(*) FROM "Network")")},
      {"networks_enabled", n(R"(SELECT count(*) FROM "Network" WHERE enabled)")},
      {"channels", n(R"(SELECT count(*) FROM "Channel")")},
      {"messages", n(R"(SELECT count(*) FROM "Message")")},
      {"web_push_subscriptions", n(R"(SELECT count(*) FROM "WebPushSubscription")")},
  };
}

std::string gantry_config(const std::string& gantry, const std::vector<Bouncer>& bouncers,
                          const std::string& irc) {
  const auto hash = [&](std::string_view secret) {
    const auto r = run_process({gantry, "hash-password"}, {.input = std::string(secret) + "\n"});
    if (r.exit_code != 0) throw std::runtime_error("gantry hash-password failed: " + r.err);
    std::string h = r.out;
    while (!h.empty() && (h.back() == '\n' || h.back() == '\r')) h.pop_back();
    return h;
  };
  // TOML basic strings: the values here hold no quote or backslash but the paths might.
  const auto quoted = [](std::string_view v) { return json(std::string(v)).dump(); };
  std::ostringstream t;
  t << "listen = \"127.0.0.1:0\"\n"
    << "[watcher]\ninterval = \"" << interval_ms << "ms\"\ntimeout = \"1s\"\n"
    << "[migrations]\njobs = 2\n"
    << "[metrics]\ntoken_hash = " << quoted(hash(metrics_token)) << "\n"
    << "[[operators]]\nname = " << quoted(operator_name)
    << "\npassword_hash = " << quoted(hash(operator_password)) << "\n";
  for (std::size_t i = 0; i < bouncers.size(); ++i) {
    t << "[[bouncers]]\nname = " << quoted(bouncers[i].name)
      << "\ndatabase = " << quoted(cluster().conninfo(bouncers[i].db)) << "\n";
    if (i == 0) t << "irc = " << quoted(irc) << "\n";
  }
  return t.str();
}

int run(const std::string& gantry, const std::string& work) {
  std::filesystem::create_directories(work);
  Cluster& c = cluster();
  std::vector<Bouncer> bouncers = {{"eu1", c.create_database_with_extras()},
                                   {"us1", c.create_database_with_extras()}};
  for (const auto& b : bouncers) c.exec(b.db, notes_table);

  // eu1: the users the pages are tried on, and enough others to page through.
  std::vector<SeedUser> eu1 = {standard_user("alice"),   standard_user("alfred"),
                               plain_user("bob", false), plain_user("carol", true, true),
                               standard_user("dave"),    standard_user("erin")};
  for (int i = 1; i <= 60; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "user%03d", i);
    eu1.push_back(plain_user(name, i % 7 != 0));
  }
  seed(c, bouncers[0].db, eu1);
  seed_messages(c, bouncers[0].db, "alice", 25);
  seed_messages(c, bouncers[0].db, "dave", large_history);
  seed_messages(c, bouncers[0].db, "erin", cancelled_history);
  // The schema's "DeviceCertificate" is not soju's current one, so a move
  // would leave its rows behind: only carol leaves something behind, a note.
  c.exec(bouncers[0].db, R"(DELETE FROM "DeviceCertificate")");
  c.exec(bouncers[0].db,
         R"(INSERT INTO "Note" ("user", body) SELECT id, 'remember' FROM "User" WHERE username = 'carol')");
  seed(c, bouncers[1].db, std::vector<SeedUser>{standard_user("zoe"), plain_user("yann")});
  seed_messages(c, bouncers[1].db, "zoe", 40);
  c.exec(bouncers[1].db, R"(DELETE FROM "DeviceCertificate")");
  // Exact statistics, so a count from the planner's estimate is the real one.
  for (const auto& b : bouncers) c.exec(b.db, "VACUUM ANALYZE");

  auto irc = NgIrcd::start();

  const std::string config = work + "/gantry.toml";
  {
    std::ofstream out(config);
    out << gantry_config(gantry, bouncers, irc->url());
    if (!out) throw std::runtime_error("cannot write " + config);
  }
  const std::string log = work + "/gantry.log";
  std::filesystem::remove(log);
  Child server({gantry, "serve", "--config", config}, {.output_file = log, .new_session = true});
  std::string url;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::string text = read_file(log);
    if (const auto at = text.find("listening on "); at != std::string::npos) {
      const auto end = text.find('\n', at);
      if (end != std::string::npos) {
        url = text.substr(at + 13, end - at - 13);
        break;
      }
    }
    if (server.finished() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("gantry did not start:\n" + read_file(log));
    std::this_thread::sleep_for(20ms);
  }

  json ready = {{"url", url},
                {"operator", operator_name},
                {"password", operator_password},
                {"metrics_token", metrics_token},
                {"interval_ms", interval_ms},
                {"log", log},
                {"bouncers", json::array()}};
  for (const auto& b : bouncers) ready["bouncers"].push_back(b.name);
  std::cout << ready.dump() << std::endl;

  const auto db_of = [&](const std::string& name) -> const std::string& {
    for (const auto& b : bouncers)
      if (b.name == name) return b.db;
    throw std::runtime_error("no bouncer " + name);
  };
  std::map<std::string, std::map<std::string, std::string>> marks;
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string cmd, a, b;
    words >> cmd >> a >> b;
    json answer;
    try {
      if (cmd == "stop-irc") {
        irc->stop();
        answer = {{"ok", true}};
      } else if (cmd == "start-irc") {
        irc->restart();
        answer = {{"ok", true}};
      } else if (cmd == "counts") {
        answer = seven_counts(c, db_of(a));
      } else if (cmd == "user") {
        const std::string& db = db_of(a);
        const auto one = [&](std::string_view sql) { return std::stol(*c.rows(db, sql, {b}).at(0).at(0)); };
        answer = {
            {"exists", one(R"(SELECT count(*) FROM "User" WHERE username = $1)") == 1},
            {"snapshot", snapshot_user(c, db, b)},
            {"messages", one(R"(SELECT count(*) FROM "Message" m JOIN "MessageTarget" t ON m.target = t.id )"
                             R"(JOIN "Network" n ON t.network = n.id JOIN "User" u ON n."user" = u.id )"
                             "WHERE u.username = $1")}};
      } else if (cmd == "mark") {
        for (const auto& bn : bouncers) marks[a][bn.name] = snapshot_database(c, bn.db);
        answer = {{"ok", true}};
      } else if (cmd == "unchanged") {
        json changed = json::array();
        for (const auto& bn : bouncers)
          if (marks.at(a).at(bn.name) != snapshot_database(c, bn.db)) changed.push_back(bn.name);
        answer = {{"unchanged", changed.empty()}, {"changed", changed}};
      } else {
        answer = {{"error", "unknown command: " + line}};
      }
    } catch (const std::exception& e) {
      answer = {{"error", e.what()}};
    }
    std::cout << answer.dump() << std::endl;
  }
  // gantry stops on SIGTERM with exit 0; anything else fails the test.
  server.signal(SIGTERM);
  const ProcessResult end = server.wait();
  irc->stop();
  if (end.exit_code != 0) {
    std::cerr << "fixture: gantry exited with " << end.exit_code << " on SIGTERM:\n"
              << tail_of(log) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: gantry_browser_fixture GANTRY WORKDIR\n";
    return 2;
  }
  try {
    const int code = run(argv[1], argv[2]);
    cluster().stop();
    return code;
  } catch (const std::exception& e) {
    std::cerr << "fixture: " << e.what() << std::endl;
    cluster().stop();
    return 1;
  }
}
