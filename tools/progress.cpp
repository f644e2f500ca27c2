/*
 * Keeps the row counts of running moves and turns them into one status line. Each move gets a
 * MoveCounts from started() and gives it back through finished(), which folds a successful move's
 * rows into a running sum. A timer that rearms itself redraws in between, and line() computes the
 * totals, rate and remaining time from those counts at each drawing.
 */
#include "progress.hpp"

#include "report/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace brindle::cli {
namespace {

constexpr auto redraw_every = std::chrono::milliseconds(250);

// The share only once every total is known.
std::string rows_text(std::int64_t done, std::int64_t total, bool all_known) {
  std::string s = fmt::format("{}/{} rows", done, total);
  // Integer division rounds down: 199 of 200 rows shows 99%, and 100% appears only when all have
  // arrived.
  if (all_known && total > 0) s += fmt::format(" ({}%)", done * 100 / total);
  return s;
}

enum class Stage { moving, waiting, complete };

Stage stage_of(const MoveCounts::Table& t) {
  // Tested first, so a table with no rows, 0 of 0, is complete and not waiting.
  if (t.done >= t.total) return Stage::complete;
  return t.done > 0 ? Stage::moving : Stage::waiting;
}

}  // namespace

Progress::Progress(Output& out, std::size_t users) : out_(out), users_(users) {}

void Progress::start(const asio::any_io_executor& executor) {
  timer_.emplace(executor);
  stopped_ = false;
  tick();
}

void Progress::stop() {
  stopped_ = true;
  if (timer_) timer_->cancel();
}

void Progress::tick() {
  timer_->expires_after(redraw_every);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    // Cancelling delivers an error here, but a wait that has already expired may be queued with
    // success; stopped_ keeps that one from rearming the timer. The handler holds a bare `this`,
    // so the object must outlive it.
    if (ec || stopped_) return;
    draw();
    tick();
  });
}

MoveCounts& Progress::started(std::string_view user) {
  MoveCounts& counts = running_.emplace_back(std::string(user));
  draw();
  return counts;
}

void Progress::finished(const MoveCounts& counts, bool ok) {
  // The user's last counts, before it leaves the line.
  if (ok) draw();
  ++done_;
  if (ok)
    finished_rows_ += counts.done();
  else
    ++failed_;
  // Matched by address, not by name. `counts` refers to the erased element, so it must not be used
  // after this.
  running_.remove_if([&](const MoveCounts& c) { return &c == &counts; });
  if (users_ > 1) draw();
}

void Progress::draw() {
  if (users_ == 1 && running_.empty()) return;  // the user's last line stays until the result
  out_.progress(line(Clock::now()));
}

std::string Progress::line(Clock::time_point now) {
  std::int64_t done = finished_rows_, known = finished_rows_;
  // Users still waiting for their turn have unknown totals: with 3 ended and 2 running of 10, no
  // percentage or time left is shown.
  bool all_known = done_ + running_.size() == users_;
  for (const MoveCounts& c : running_) {
    done += c.done();
    known += c.total();
    all_known = all_known && c.is_planned();
  }

  std::string line;
  const MoveCounts* one = users_ == 1 && !running_.empty() ? &running_.front() : nullptr;
  if (one != nullptr) {
    line = quote_name(one->username()) + ": ";
    if (!one->is_planned()) return line + "reading what to move";
    if (const auto phase = one->phase()) line += std::string(move::phase_name(*phase)) + ", ";
  } else {
    line = fmt::format("[{}/{}] {} done, {} failed, {} running; ", done_, users_, done_ - failed_, failed_,
                       running_.size());
  }
  line += rows_text(done, known, all_known);

  if (done > 0 && !rows_since_) {
    // The starting point of the rate is set once and kept for the whole run.
    rows_since_ = now;
    rows_before_ = done;
  }
  const double seconds = rows_since_ ? std::chrono::duration<double>(now - *rows_since_).count() : 0;
  // A failed user's rows leave `done`, which can then fall to rows_before_ or below; the rate is
  // left out until it rises again. This also keeps the rate above zero for the division below.
  if (seconds >= 1 && done > rows_before_) {
    const double rate = static_cast<double>(done - rows_before_) / seconds;
    // If the first drawing saw 500 rows and one 4 seconds later sees 2500, the rate is 500 rows/s;
    // with 6500 known, the 4000 remaining take 8 seconds. Adding 0.5 rounds to the nearest second.
    line += fmt::format(", {:.0f} rows/s", rate);
    // Known once every user's inventory is.
    if (all_known && known >= done)
      line += ", " +
              duration_text(std::chrono::seconds(
                  static_cast<std::int64_t>(static_cast<double>(known - done) / rate + 0.5))) +
              " left";
  }

  std::string details;
  // The first item is set off from the totals by a semicolon, later ones by commas.
  auto add = [&](std::string item) { details += (details.empty() ? "; " : ", ") + item; };
  if (one != nullptr) {
    // The tables being moved first, then those still waiting, then those
    // complete, so that a terminal's width cuts the least useful.
    for (const auto stage : {Stage::moving, Stage::waiting, Stage::complete})
      for (const MoveCounts::Table& t : one->tables())
        if ((t.total > 0 || t.done > 0) && stage_of(t) == stage)
          add(fmt::format("{} {}/{}", t.name, t.done, t.total));
  } else {
    for (const MoveCounts& c : running_)
      add(c.is_planned() ? fmt::format("{} {}{}/{}", quote_name(c.username()),
                                       c.phase() ? std::string(move::phase_name(*c.phase())) + " " : "",
                                       c.done(), c.total())
                         : quote_name(c.username()));
  }
  return line + details;
}

}  // namespace brindle::cli
