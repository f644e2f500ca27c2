// The progress line of a run of moves, drawn on stderr through Output while
// they run. For one user: the rows the target has acknowledged of those the
// inventory counted, in all and per table, with the rate and the time left.
// For a batch: the users done, failed and running, and the rows of all of
// them. Redrawn by a timer on the event loop a few times a second, and when
// a user starts or ends; the rows are counted by each move (MoveCounts).
#pragma once

#include "move_counts.hpp"
#include "report/output.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::cli {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `users`: how many the run moves.
  Progress(Output& out, std::size_t users);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Redraws every few hundred milliseconds on `executor` until stop(),
  // which lets the event loop end.
  void start(const asio::any_io_executor& executor);
  void stop();

  // A user's move starts; its counts stay valid until finished().
  MoveCounts& started(std::string_view user);
  // It ended; a failed move's rows are not counted as moved.
  void finished(const MoveCounts& counts, bool ok);
  // Something shown changed (a move's phase): drawn now.
  void redraw() { draw(); }

  // The line as drawn at `now`. The rate, and the time left, are told once
  // rows have been arriving for a second: measured from the first drawing
  // that saw rows, not from the start (connecting and reading are no rate).
  std::string line(Clock::time_point now);

 private:
  void draw();
  void tick();

  Output& out_;
  std::size_t users_;
  std::size_t done_ = 0, failed_ = 0;
  std::list<MoveCounts> running_;                // stable addresses
  std::int64_t finished_rows_ = 0;               // moved by the users that have ended
  std::optional<Clock::time_point> rows_since_;  // the first drawing that saw rows
  std::int64_t rows_before_ = 0;                 // the rows it saw
  std::optional<asio::steady_timer> timer_;
  bool stopped_ = false;
};

}  // namespace brindle::cli
