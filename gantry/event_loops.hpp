// gantry's event loops: one io_context per thread, each run by that thread
// alone, as a server with one worker process per core. Connections,
// watchers and migrations are dealt out over them in turn; within one loop
// nothing needs a lock or a strand, and loops never wait on one another.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace gantry {

class EventLoops {
 public:
  explicit EventLoops(int threads);

  // The first loop: the acceptor, the signals and the shutdown run on it.
  asio::io_context& main() { return *loops_.front(); }
  // The next loop in turn.
  asio::io_context& next();
  int size() const { return static_cast<int>(loops_.size()); }

  // Runs every loop, the first on the calling thread, until stop().
  void run();
  void stop();

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<Guard> guards_;  // a loop with nothing to do yet keeps running
  std::atomic<unsigned> turn_{0};
};

}  // namespace gantry
