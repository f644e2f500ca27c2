// The benchmark's view of the tests' relay (tests/support/relay.hpp): a TCP
// relay on loopback to the benchmark's server that holds every piece of data
// for a fixed time in each direction, so that a local server behaves like
// one across a network with that one-way delay, and counts round trips.
#pragma once

#include "support/relay.hpp"

#include <chrono>
#include <cstdint>

namespace brindle::bench {

class DelayRelay : public test::Relay {
 public:
  // Listens on 127.0.0.1 (a port the system picks) and forwards every
  // connection to 127.0.0.1:`upstream_port`.
  DelayRelay(std::uint16_t upstream_port, std::chrono::microseconds one_way_delay)
      : Relay(test::Upstream::tcp(upstream_port), one_way_delay) {}
};

}  // namespace brindle::bench
