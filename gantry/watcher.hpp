// The bouncer watcher: one task per bouncer checks its database (a session
// and the counts in one statement) and, when configured, its IRC listener,
// every interval within the timeout; keeps the result on the board, sets the
// gauges, logs transitions between up and down, and backs off on failure.
#pragma once

#include "gantry/board.hpp"
#include "gantry/business_metrics.hpp"
#include "gantry/config.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>

namespace gantry::bouncer_watcher {

struct Timing {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds timeout;
};

// The wait before the next check after `failures` failed checks in a row:
// the interval, doubled per failure, at most eight intervals.
std::chrono::milliseconds next_wait(const Timing& timing, int failures);

// One check of each of the bouncer's services; the board and the metrics are updated.
asio::awaitable<void> check_bouncer(const Bouncer& bouncer, const Timing& timing, Board& board,
                                    business_metrics::Metrics& metrics, asio::ssl::context& tls);

// Checks the bouncer for ever (until the awaiting coroutine is cancelled or
// its event loop stops). `bouncer`, `board`, `metrics` and `tls` must outlive it.
asio::awaitable<void> handle_bouncer(const Bouncer& bouncer, Timing timing, Board& board,
                                     business_metrics::Metrics& metrics, asio::ssl::context& tls);

}  // namespace gantry::bouncer_watcher
