// The migrations gantry runs: a registry of them (at most `jobs` at once, one
// per user across the bouncers it touches), each a move of the move layer on
// a strand of its own, with its progress, its outcome as the program's JSON,
// and its cancellation.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gantry {

struct MigrationRequest {
  std::string user;
  std::string from;
  std::string to;
  std::optional<std::string> keep_network;
  bool skip_history = false;
  bool allow_left_behind = false;
  std::string operator_name;  // who asked
};

// One migration as the routes show it.
struct MigrationView {
  std::string id;
  MigrationRequest request;
  std::chrono::system_clock::time_point started_at;
  std::optional<std::chrono::system_clock::time_point> finished_at;
  std::string state = "running";  // then the move's outcome state
  std::string error;
  std::int64_t rows = 0;
  std::int64_t total = 0;
  bool committing = false;
  nlohmann::json result;      // null while it runs: then `brindle migrate --json`'s document
  std::uint64_t version = 0;  // grows with every change
};

nlohmann::json to_json(const MigrationView& m);

class Migration {
 public:
  Migration(std::string id, MigrationRequest request, asio::strand<asio::io_context::executor_type> strand);

  const std::string& id() const { return id_; }
  const MigrationRequest& request() const { return request_; }
  asio::strand<asio::io_context::executor_type>& strand() { return strand_; }
  asio::cancellation_signal& cancellation() { return cancel_; }

  MigrationView view() const;
  bool running() const;
  void planned(std::int64_t total);
  void add_rows(std::int64_t rows);
  void committing();
  void finish(std::string state, std::string error, nlohmann::json result);
  // Asks it to stop: before its commits both databases roll back; during them
  // it finishes. `signal`: the one gantry is stopping on; 0: asked through the API.
  void cancel(int signal = 0);
  // What cancel() was given: -1 when it was not cancelled.
  int cancelled_by() const { return cancelled_by_.load(); }

 private:
  std::string id_;
  MigrationRequest request_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::cancellation_signal cancel_;  // used on the strand only
  std::atomic<int> cancelled_by_{-1};
  mutable std::mutex mutex_;
  MigrationView view_;
};

class Migrations {
 public:
  explicit Migrations(int jobs) : jobs_(jobs) {}

  enum class Refusal {
    same_user,  // a migration of the user on one of the two bouncers is running
    full,       // `jobs` are running
    stopping,   // gantry is stopping
  };
  // Registers a migration as running, or says why not.
  std::expected<std::shared_ptr<Migration>, Refusal> admit(
      MigrationRequest request, asio::strand<asio::io_context::executor_type> strand);
  std::shared_ptr<Migration> find(const std::string& id) const;
  std::vector<MigrationView> all() const;
  int running() const;
  int jobs() const { return jobs_; }
  // Refuses new ones and cancels those running (the committing ones finish),
  // gantry stopping on `signal`.
  void stop_all(int signal);
  // Lets go of every migration: before the event loop their strands run on goes.
  void clear();

 private:
  int jobs_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Migration>> by_id_;
  std::vector<std::string> order_;
  bool stopping_ = false;
};

}  // namespace gantry
