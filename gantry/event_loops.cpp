/*
 * Creates the io_contexts, deals them out in turn, and runs each on its own thread until stopped;
 * run() returns once the threads have joined.
 */
#include "gantry/event_loops.hpp"

#include <thread>

namespace gantry {

EventLoops::EventLoops(int threads) {
  for (int i = 0; i < std::max(threads, 1); ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));  // 1: run by one thread
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

asio::io_context& EventLoops::next() {
  // With three loops, turns 0, 1, 2, 3 pick loops 0, 1, 2, 0.
  return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops_.size(); ++i)
    threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
  loops_.front()->run();
  for (auto& t : threads) t.join();
}

void EventLoops::stop() {
  guards_.clear();
  for (auto& loop : loops_) loop->stop();
}

}  // namespace gantry
