// TCP relays on 127.0.0.1 for fault and latency tests, each on a thread of
// its own.
//
// Relay forwards every connection to a server (a TCP port, or the Unix
// socket of a test cluster). It can hold data for a fixed time in each
// direction, as a network with that one-way delay would; it counts round
// trips (one starts whenever the client sends after the server answered),
// how many of them came one after another across all its connections, and
// connections; and it can cut a connection right after passing on a piece
// of client data that matches a predicate (e.g. one holding a COMMIT): the
// server gets that data and its end of the connection closes normally, so
// it runs the statement; the client gets neither the reply nor anything
// else, only the connection closing. Or it can drop a matching piece instead
// of passing it on, and close the connection both ways: the server never
// gets the statement (an open transaction is rolled back as the connection
// ends), the client sees the connection close while it waits for the answer.
//
// With BRINDLE_RELAY_TRACE set in the environment, each piece of client data
// is written to stderr with the chain it is in (see relay.cpp).
//
// SilentServer accepts connections and never answers.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brindle::test {

class Cluster;

// Where a relay connects to.
struct Upstream {
  std::string unix_socket;  // a socket path; when empty, 127.0.0.1:tcp_port
  std::uint16_t tcp_port = 0;

  static Upstream tcp(std::uint16_t port) { return {.tcp_port = port}; }
  // The Unix socket the cluster listens on.
  static Upstream of(const Cluster& cluster);
};

// Called, on the relay's thread, with each piece of data read from a client
// (PostgreSQL messages as they arrived, possibly several or a part of one).
using DataPredicate = std::function<bool(std::string_view data)>;

class Relay {
 public:
  explicit Relay(Upstream upstream, std::chrono::microseconds one_way_delay = std::chrono::microseconds(0));
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  std::uint16_t port() const noexcept { return port_; }
  // libpq connection string for database `dbname` through the relay, as user postgres.
  std::string conninfo(std::string_view dbname) const;
  std::chrono::microseconds delay() const noexcept { return delay_; }

  // Round trips on all connections together.
  std::uint64_t round_trips() const noexcept { return round_trips_.load(); }
  // The longest chain of waits, each for an answer to data sent after the
  // answer before it arrived, on whichever connection: data sent on several
  // connections, or several times on one, before any answer came counts
  // once. Every piece of client data is taken to depend on every answer
  // passed on before it, so this is an upper bound; the relay only sees the
  // overlap that the timing shows, so measure it with a delay that is long
  // against the client's own work between sends.
  std::uint64_t serial_round_trips() const noexcept { return serial_round_trips_.load(); }
  // Connections relayed to the server.
  std::uint64_t connections() const noexcept { return connections_.load(); }
  // Sets the round trips, the serial round trips and the connections to 0.
  void reset_round_trips() noexcept {
    round_trips_ = 0;
    serial_round_trips_ = 0;
    answered_depth_ = 0;
    connections_ = 0;
  }

  // From now on, cuts each connection whose client data matches, right after
  // that data reached the server, until `times` connections were cut.
  void cut_after(DataPredicate matches, int times = 1);
  // Connections cut so far.
  int cuts() const noexcept { return cuts_.load(); }

  // From now on, drops the first piece of client data that matches on each
  // connection, and closes that connection both ways, until `times`
  // connections were closed so. What came before it is passed on first.
  void drop(DataPredicate matches, int times = 1);
  // Connections closed by a dropped piece so far.
  int drops() const noexcept { return drops_.load(); }

  struct State;  // shared with the connections' coroutines

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::chrono::microseconds delay_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint64_t> round_trips_{0};
  std::atomic<std::uint64_t> serial_round_trips_{0};
  // The longest chain among the round trips whose answers reached a client.
  std::atomic<std::uint64_t> answered_depth_{0};
  std::atomic<std::uint64_t> connections_{0};
  std::atomic<int> cuts_{0};
  std::atomic<int> drops_{0};
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A DataPredicate: the data holds `text`.
DataPredicate holds(std::string text);

class SilentServer {
 public:
  SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer();

  std::uint16_t port() const noexcept { return port_; }
  // libpq connection string for a database through it (nothing answers).
  std::string conninfo() const;
  // Connections relayed to the server.so far.
  int accepted() const noexcept { return accepted_.load(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace brindle::test
