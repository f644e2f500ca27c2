/*
 * Moves a list of users with a fixed number of coroutines that share one queue. run() starts the
 * workers and blocks in io.run(); each worker takes the next index, awaits that user's move and
 * stores the result in the slot of the same index, so reports keep the order given whatever order
 * the moves end in. The last worker to end stops the signal watcher and the progress line, which
 * lets the loop return. After that, users never started are filled in, and only then is the exit
 * code worked out from the results.
 */
#include "batch.hpp"

#include "progress.hpp"
#include "signals.hpp"
#include "report/json.hpp"
#include "report/move_report.hpp"
#include "report/text.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>

namespace brindle::cli {
namespace {

class Batch {
 public:
  // With 3 jobs and several users the pool is asked for 6. With a single user pool_ stays null and
  // worker() uses the default sessions. Both references are kept, so `out` and `req` must outlive
  // the batch.
  Batch(Output& out, const BatchRequest& req)
      : out_(out),
        req_(req),
        results_(req.usernames.size()),
        // Each job's sessions go on to its next user: a job holds one session
        // of the target and up to two of the source (the second reads the
        // history on the first's snapshot), and so many are kept.
        pool_(req.usernames.size() > 1
                  ? move::pooled_sessions(2 * static_cast<std::size_t>(std::max(req.jobs, 1)))
                  : nullptr) {
    if (out.shows_progress()) progress_.emplace(out, req.usernames.size());
  }

  // Needs at least one username: with none, no worker would end the loop and finish() would have
  // no first result to read.
  ExitCode run(asio::io_context& io) {
    began_ = std::chrono::steady_clock::now();
    // No more workers than users: 8 jobs for 3 users start 3. A job count below 1 is taken as 1.
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(req_.jobs, 1)), req_.usernames.size());
    // Keeps the first exception to escape a worker; the other workers carry on, and it is rethrown
    // once the loop has ended.
    std::exception_ptr failure;
    Interrupts interrupts(io, out_);
    // Set before any worker is spawned, since worker() reads it in its loop condition.
    interrupts_ = &interrupts;
    std::size_t running_workers = workers;
    if (progress_) progress_->start(io.get_executor());
    for (std::size_t w = 0; w < workers; ++w)
      asio::co_spawn(io, worker(), [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
        if (--running_workers == 0) {  // lets the loop end
          interrupts.stop();
          if (progress_) progress_->stop();
        }
      });
    io.run();
    out_.end_progress();
    if (failure) std::rethrow_exception(failure);
    // Must come before finish(), which reads a result from every slot and reports failed_.
    if (interrupts.signal() != 0) note_not_started(interrupts.signal());
    const ExitCode code = finish();
    // A signal's exit code wins over the one from the results, but the report has already been
    // written with the latter.
    return interrupts.signal() != 0 ? static_cast<ExitCode>(signal_exit_code(interrupts.signal())) : code;
  }

 private:
  asio::awaitable<void> worker() {
    // After a signal, no new user is started.
    while (next_ < req_.usernames.size() && interrupts_->signal() == 0) {
      // Nothing suspends between the test of next_ and this increment, so on the one thread
      // running the loop no two workers take the same user.
      const std::size_t i = next_++;
      MoveCounts* counts = progress_ ? &progress_->started(req_.usernames[i]) : nullptr;
      Watch watch{req_.usernames[i]};
      Watched watched(watch);
      const std::string& user = req_.usernames[i];
      // The handler refers to locals of this coroutine. They stay alive across the co_await below,
      // which lasts as long as the move.
      move::ProgressHandler on_progress = [this, &watch, &user, counts](const move::ProgressEvent& e) {
        if (e.kind == move::ProgressEvent::Kind::committing) watch.committing = true;
        if (counts != nullptr) counts->on(e);
        if (e.kind != move::ProgressEvent::Kind::phase) return;
        if (req_.verbose) out_.log(quote_name(user) + ": " + std::string(move::phase_name(e.phase)));
        if (progress_) progress_->redraw();
      };
      const auto began = std::chrono::steady_clock::now();
      auto outcome = co_await cancelled_by_signals(
          move::move_user(req_.source.endpoint(), req_.target.endpoint(), req_.usernames[i], req_.options,
                          on_progress, pool_ ? *pool_ : move::default_sessions()));
      // A slot left empty therefore means a user who was never started, which note_not_started()
      // relies on.
      results_[i] = report_of(std::move(outcome), req_.source, req_.target, interrupts_->signal());
      results_[i]->elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      const bool ok = results_[i]->code == ExitCode::ok;
      if (!ok) ++failed_;
      if (counts != nullptr) progress_->finished(*counts, ok);
      // With JSON, successes appear only in the final document, while failures are also printed as
      // they happen.
      if (!req_.json || !ok) print_move(out_, *results_[i], req_.usernames.size() == 1);
    }
  }

  // The users a signal kept from starting: nothing was changed for them.
  void note_not_started(int signal) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < results_.size(); ++i) {
      if (results_[i]) continue;
      MoveResult r;
      r.username = req_.usernames[i];
      r.reverse = req_.options.keep_network.has_value();
      r.transaction = req_.options.transaction;
      r.started = false;
      r.signal = signal;
      r.state = MoveState::interrupted;
      r.code = static_cast<ExitCode>(signal_exit_code(signal));
      r.error = "not started: interrupted by " + signal_name(signal);
      results_[i] = std::move(r);
      ++failed_;
      ++count;
      if (!req_.json) print_move(out_, *results_[i], false);
    }
    if (!req_.json && count > 0)
      out_.error("interrupted by " + signal_name(signal) + ": " + std::to_string(count) + " of " +
                 std::to_string(results_.size()) + " users not started");
  }

  ExitCode finish() {
    const bool batch = req_.usernames.size() > 1;
    // A single user's own code is passed on; several users give ok only when failed_ is 0.
    const ExitCode code =
        !batch ? results_.front()->code : (failed_ == 0 ? ExitCode::ok : ExitCode::batch_failed);
    const BatchReport report{
        req_.options.keep_network ? "reverse-migrate" : "migrate",
        req_.source,
        req_.target,
        results_,
        failed_,
        code,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_)};
    if (req_.json)
      out_.json(to_json(report, out_));
    else if (batch)
      print_summary(out_, report);
    return code;
  }

  Output& out_;
  const BatchRequest& req_;
  Interrupts* interrupts_ = nullptr;
  std::vector<std::optional<MoveResult>> results_;
  std::unique_ptr<move::Sessions> pool_;  // of more than one user: shared by the jobs, closed with the batch
  std::optional<Progress> progress_;      // when the progress line is drawn
  // Index of the next user to take; those before it have been started.
  std::size_t next_ = 0;
  std::size_t failed_ = 0;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace

ExitCode run_batch(asio::io_context& io, Output& out, const BatchRequest& request) {
  Batch batch(out, request);
  return batch.run(io);
}

}  // namespace brindle::cli
