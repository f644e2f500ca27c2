// The bouncers' last checks, kept by the watcher and read by the routes
// without a query; shared by the HTTP threads, so it locks.
#pragma once

#include "gantry/config.hpp"
#include "gantry/http.hpp"
#include "gantry/soju_db.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gantry {

struct CheckResult {
  bool up = false;
  std::optional<std::chrono::system_clock::time_point> checked_at;  // nothing before the first check
  std::optional<double> latency_ms;
  std::string error;  // why it is down; "" when up
};

struct BouncerStatus {
  std::string name;
  CheckResult database;
  std::optional<CheckResult> irc;  // when the bouncer has a listener to watch
  // What the last successful database check found (kept while it is down).
  std::optional<DatabaseFacts> facts;
};

class Board {
 public:
  explicit Board(const std::vector<Bouncer>& bouncers);

  std::vector<BouncerStatus> all() const;
  std::optional<BouncerStatus> find(const std::string& name) const;
  // The answer to GET /api/bouncers, made once per change.
  std::shared_ptr<const PreparedResponse> bouncers_answer() const;

  // The previous status, for telling transitions.
  BouncerStatus update(BouncerStatus status);

 private:
  void rebuild_answer();  // under mutex_
  mutable std::mutex mutex_;
  std::vector<BouncerStatus> statuses_;
  std::shared_ptr<const PreparedResponse> answer_;
};

}  // namespace gantry
