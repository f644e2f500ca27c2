// A TCP relay on loopback that holds every piece of data for a fixed time
// in each direction before passing it on, so that a local server behaves
// like one across a network with that one-way delay. It also counts round
// trips: a round trip starts whenever the client sends after the server has
// answered.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace brindle::bench {

class DelayRelay {
 public:
  // Listens on 127.0.0.1 (a port the system picks) and forwards every
  // connection to 127.0.0.1:`upstream_port`.
  DelayRelay(std::uint16_t upstream_port, std::chrono::microseconds one_way_delay);
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;
  ~DelayRelay();

  std::uint16_t port() const noexcept { return port_; }
  std::chrono::microseconds delay() const noexcept { return delay_; }

  std::uint64_t round_trips() const noexcept { return round_trips_.load(); }
  void reset_round_trips() noexcept { round_trips_ = 0; }


 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t upstream_port_;
  std::chrono::microseconds delay_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> round_trips_{0};
  std::thread thread_;
};

}  // namespace brindle::bench
