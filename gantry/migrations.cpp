/*
 * Keeps the registry of migrations and the state of each. admit() registers one as running or
 * queued, release() starts the next in line when a place is free, and drop_queued() and stop_all()
 * end those still waiting. The registry and each migration have a mutex of their own; the
 * registry's is taken first and a migration's inside it, an order new code must keep to avoid a
 * deadlock. Finished migrations stay in the registry until clear().
 */
#include "gantry/migrations.hpp"

#include "gantry/json.hpp"
#include "gantry/passwords.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <csignal>

namespace gantry {

nlohmann::json to_json(const MigrationView& m) {
  const auto& r = m.request;
  return {{"id", m.id},
          {"user", r.user},
          {"from", r.from},
          {"to", r.to},
          {"keep_network", r.keep_network ? nlohmann::json(*r.keep_network) : nlohmann::json(nullptr)},
          {"skip_history", r.skip_history},
          {"allow_left_behind", r.allow_left_behind},
          {"operator", r.operator_name},
          {"started_at", rfc3339(m.started_at)},
          {"finished_at", m.finished_at ? nlohmann::json(rfc3339(*m.finished_at)) : nlohmann::json(nullptr)},
          {"state", m.state},
          {"committing", m.committing},
          {"error", m.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.error)},
          {"progress", {{"rows", m.rows}, {"total", m.total}}},
          {"result", m.result},
          {"url", "/api/migrations/" + m.id}};
}

Migration::Migration(std::string id, MigrationRequest request,
                     asio::strand<asio::io_context::executor_type> strand)
    : id_(std::move(id)), request_(std::move(request)), strand_(std::move(strand)) {
  view_.id = id_;
  view_.request = request_;
  view_.started_at = std::chrono::system_clock::now();
}

MigrationView Migration::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

bool Migration::running() const {
  std::lock_guard lock(mutex_);
  // Goes by the finish time and not by `state`, so a queued migration counts as running here.
  return !view_.finished_at;
}

bool Migration::queued() const {
  std::lock_guard lock(mutex_);
  return view_.state == "queued";
}

void Migration::start() {
  std::lock_guard lock(mutex_);
  view_.state = "running";
  // Every change raises the version under the same lock, so a reader can compare two views'
  // versions to see whether anything changed.
  ++view_.version;
}

void Migration::planned(std::int64_t total) {
  std::lock_guard lock(mutex_);
  view_.total = total;
  ++view_.version;
}

void Migration::add_rows(std::int64_t rows) {
  std::lock_guard lock(mutex_);
  // Adds to the count: `rows` is what was moved since the last call, not the total so far.
  view_.rows += rows;
  ++view_.version;
}

void Migration::committing() {
  std::lock_guard lock(mutex_);
  view_.committing = true;
  ++view_.version;
}

// Sets the outcome and the finish time under one lock, so no view shows a finished migration
// without its result.
void Migration::finish(std::string state, std::string error, nlohmann::json result) {
  std::lock_guard lock(mutex_);
  view_.state = std::move(state);
  view_.error = std::move(error);
  view_.result = std::move(result);
  view_.finished_at = std::chrono::system_clock::now();
  ++view_.version;
}

// The first caller's reason stays: after cancel(0), a later cancel(SIGTERM) leaves cancelled_by()
// at 0. The signal is emitted through the strand because a cancellation signal must not be used
// from several threads at once.
void Migration::cancel(int signal) {
  int none = -1;
  cancelled_by_.compare_exchange_strong(none, signal);
  asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
}

std::expected<Migrations::Admitted, Migrations::Refusal> Migrations::admit(
    MigrationRequest request, asio::strand<asio::io_context::executor_type> strand) {
  std::lock_guard lock(mutex_);
  if (stopping_) return std::unexpected(Refusal::stopping);
  int unfinished = 0;
  for (const auto& [id, m] : by_id_) {
    if (!m->running()) continue;
    ++unfinished;
    const auto& r = m->request();
    // Either bouncer in either role counts: while a user moves from A to B, a move of that user
    // from B to C is refused, but one from C to D is not.
    const bool shares_bouncer =
        r.from == request.from || r.from == request.to || r.to == request.from || r.to == request.to;
    if (r.user == request.user && shares_bouncer) return std::unexpected(Refusal::same_user);
  }
  // Holds as long as `waiting_` has only unfinished migrations, which is why those ending a queued
  // one also take it out. With 3 unfinished and 1 waiting, 2 are running.
  const int running = unfinished - static_cast<int>(waiting_.size());
  // The queue must be empty too, or a newcomer could take a freed place ahead of those waiting.
  const bool start_now = running < jobs_ && waiting_.empty();
  if (!start_now && static_cast<int>(waiting_.size()) >= queue_) return std::unexpected(Refusal::full);
  std::string id = random_hex(8);
  auto m = std::make_shared<Migration>(id, std::move(request), std::move(strand));
  by_id_[id] = m;
  order_.push_back(id);
  if (start_now)
    m->start();
  else
    waiting_.push_back(m);
  return Admitted{m, start_now};
}

// Counts the running ones afresh, so the ended migration must have been finished before the call;
// otherwise it still holds its place and nothing starts.
std::shared_ptr<Migration> Migrations::release(const Migration&) {
  std::lock_guard lock(mutex_);
  if (stopping_ || waiting_.empty()) return nullptr;
  int running = 0;
  for (const auto& [id, m] : by_id_) running += m->running() && !m->queued() ? 1 : 0;
  if (running >= jobs_) return nullptr;
  std::shared_ptr<Migration> next = std::move(waiting_.front());
  waiting_.pop_front();
  // Marked while the registry is locked, so the next admit() or release() already counts it.
  next->start();
  return next;
}

// Being in `waiting_` decides, under the lock release() also takes: a migration is either started
// or dropped, not both.
bool Migrations::drop_queued(Migration& m, const std::string& why) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& w) { return w.get() == &m; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  m.finish("interrupted", why, nullptr);
  return true;
}

std::shared_ptr<Migration> Migrations::find(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<MigrationView> Migrations::all() const {
  std::lock_guard lock(mutex_);
  std::vector<MigrationView> views;
  // Follows the order of admission, which the map, sorted by id, does not keep.
  for (const auto& id : order_) views.push_back(by_id_.at(id)->view());
  return views;
}

int Migrations::running() const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& [id, m] : by_id_) n += m->running() ? 1 : 0;
  return n;
}

std::vector<std::shared_ptr<Migration>> Migrations::stop_all(int signal) {
  std::lock_guard lock(mutex_);
  // Set under the lock, so from here on admit() refuses and release() starts nothing.
  stopping_ = true;
  std::vector<std::shared_ptr<Migration>> ended(waiting_.begin(), waiting_.end());
  waiting_.clear();
  for (const auto& m : ended) {
    // Nothing of it has run, but the cancel records the signal for cancelled_by().
    m->cancel(signal);
    m->finish(
        "interrupted",
        std::string("gantry stopped (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ") before it started",
        nullptr);
  }
  // The queued ones are finished by now, so this reaches only those that had started.
  for (const auto& [id, m] : by_id_)
    if (m->running()) m->cancel(signal);
  return ended;
}

void Migrations::clear() {
  std::lock_guard lock(mutex_);
  waiting_.clear();
  by_id_.clear();
  order_.clear();
}

}  // namespace gantry
