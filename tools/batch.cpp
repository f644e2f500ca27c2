#include "batch.hpp"

#include "json.hpp"
#include "text.hpp"

#include <asio/co_spawn.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>

namespace brindle::cli {
namespace {

class Batch {
 public:
  Batch(Output& out, const BatchRequest& req) : out_(out), req_(req), results_(req.usernames.size()) {}

  ExitCode run(asio::io_context& io) {
    const std::size_t workers =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(req_.jobs, 1)), req_.usernames.size());
    std::exception_ptr failure;
    for (std::size_t w = 0; w < workers; ++w)
      asio::co_spawn(io, worker(), [&](std::exception_ptr e) {
        if (e && !failure) failure = e;
      });
    io.run();
    out_.end_progress();
    if (failure) std::rethrow_exception(failure);
    return finish();
  }

 private:
  asio::awaitable<void> worker() {
    while (next_ < req_.usernames.size()) {
      const std::size_t i = next_++;
      ++running_;
      show_progress();
      results_[i] = co_await move_user(req_.source, req_.target, req_.usernames[i], req_.options);
      --running_;
      ++done_;
      if (results_[i]->code != ExitCode::ok) ++failed_;
      if (!req_.json || results_[i]->code != ExitCode::ok) print_move(out_, *results_[i]);
      show_progress();
    }
  }

  void show_progress() {
    if (req_.usernames.size() < 2 || !out_.shows_progress()) return;
    out_.progress(fmt::format("[{}/{}] {} done, {} failed, {} running", done_, req_.usernames.size(),
                              done_ - failed_, failed_, running_));
  }

  ExitCode finish() {
    const bool batch = req_.usernames.size() > 1;
    const ExitCode code =
        !batch ? results_.front()->code : (failed_ == 0 ? ExitCode::ok : ExitCode::batch_failed);
    const BatchReport report{req_.options.keep_network ? "reverse-migrate" : "migrate",
                             req_.source,
                             req_.target,
                             results_,
                             failed_,
                             code};
    if (req_.json)
      out_.json(to_json(report, out_));
    else if (batch)
      print_summary(out_, report);
    return code;
  }

  Output& out_;
  const BatchRequest& req_;
  std::vector<std::optional<MoveResult>> results_;
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  std::size_t done_ = 0;
  std::size_t failed_ = 0;
};

}  // namespace

ExitCode run_batch(asio::io_context& io, Output& out, const BatchRequest& request) {
  Batch batch(out, request);
  return batch.run(io);
}

}  // namespace brindle::cli
