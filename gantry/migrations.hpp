// The migrations gantry runs: a registry of them (at most `jobs` at once,
// then up to `queue` waiting their turn in order, one per user across the
// bouncers it touches), each a move of the move layer on a strand of its own,
// with its progress, its outcome as the program's JSON, and its
// cancellation.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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
  std::string state = "queued";  // "running" once it has started, then the move's outcome state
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
  // Not finished yet: queued or running.
  bool running() const;
  bool queued() const;
  void start();  // out of the queue: running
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
  explicit Migrations(int jobs, int queue = 0) : jobs_(jobs), queue_(queue) {}

  enum class Refusal {
    same_user,  // a migration of the user on one of the two bouncers is running or queued
    full,       // `jobs` are running and `queue` are waiting
    stopping,   // gantry is stopping
  };
  struct Admitted {
    std::shared_ptr<Migration> migration;
    bool start_now = false;  // else it waits in the queue until release() gives it
  };
  // Registers a migration as running, or queued behind the running ones, or says why not.
  std::expected<Admitted, Refusal> admit(MigrationRequest request,
                                         asio::strand<asio::io_context::executor_type> strand);
  // After `finished` has ended: the queued migration that takes its place
  // (marked running), if any.
  std::shared_ptr<Migration> release(const Migration& finished);
  // Takes a queued migration out of the queue and ends it as interrupted
  // with `why`; false when it is not queued (it runs, or has ended).
  bool drop_queued(Migration& m, const std::string& why);
  std::shared_ptr<Migration> find(const std::string& id) const;
  std::vector<MigrationView> all() const;
  // Those not finished (running or queued).
  int running() const;
  int jobs() const { return jobs_; }
  int queue() const { return queue_; }
  // Refuses new ones, cancels those running (the committing ones finish)
  // and ends those queued, gantry stopping on `signal`; the queued ones it
  // ended.
  std::vector<std::shared_ptr<Migration>> stop_all(int signal);
  // Lets go of every migration: before the event loop their strands run on goes.
  void clear();

 private:
  int jobs_;
  int queue_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Migration>> by_id_;
  std::vector<std::string> order_;
  std::deque<std::shared_ptr<Migration>> waiting_;  // queued, first in first out
  bool stopping_ = false;
};

}  // namespace gantry
