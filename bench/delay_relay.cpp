/*
 * Relays TCP connections on loopback, holding each piece of data for a set time. Four coroutines
 * share a Link: in each direction a reader queues what arrives with its due time and a writer
 * sends it when due. The direction's timer serves as both delay and wake-up signal, since the
 * reader cancels it after changing the queue. The coroutines run on the one thread that runs io_,
 * so queues and flags need no lock.
 */
#include "delay_relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <deque>
#include <memory>
#include <vector>

namespace brindle::bench {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

struct Chunk {
  Clock::time_point due;
  std::vector<char> data;
};

// One direction of one relayed connection: what was read and not yet written.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<Chunk> queue;
  asio::steady_timer wake;
  bool closed = false;
};

struct Link {
  Link(tcp::socket c, tcp::socket s)
      : client(std::move(c)), server(std::move(s)), up(client.get_executor()), down(client.get_executor()) {}
  tcp::socket client;
  tcp::socket server;
  Direction up;    // client to server
  Direction down;  // server to client
  bool server_answered = true;

  // Closing the sockets fails pending reads and writes, and the cancels wake idle writers, so the
  // other coroutines end too. May run more than once.
  void shut() {
    std::error_code ec;
    client.close(ec);
    server.close(ec);
    up.closed = down.closed = true;
    up.wake.cancel();
    down.wake.cancel();
  }
};

asio::awaitable<void> read_side(std::shared_ptr<Link> link, bool upstream,
                                std::chrono::microseconds delay,
                                std::atomic<std::uint64_t>* round_trips) {
  tcp::socket& from = upstream ? link->client : link->server;
  Direction& d = upstream ? link->up : link->down;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
    if (ec) {
      d.closed = true;
      d.wake.cancel();
      co_return;
    }
    if (upstream) {
      // Counts turns, not reads: three client chunks, an answer, then one more chunk make 2.
      if (link->server_answered) ++*round_trips;
      link->server_answered = false;
    } else {
      link->server_answered = true;
    }
    // Due from its own arrival: with a 5 ms delay, chunks read at 0 and 1 ms fall due at 5 and 6
    // ms.
    d.queue.push_back({Clock::now() + delay, std::vector<char>(buf.begin(), buf.begin() + n)});
    d.wake.cancel();
  }
}

asio::awaitable<void> write_side(std::shared_ptr<Link> link, bool upstream) {
  tcp::socket& to = upstream ? link->server : link->client;
  Direction& d = upstream ? link->up : link->down;
  for (;;) {
    if (d.queue.empty()) {
      if (d.closed) {
        link->shut();
        co_return;
      }
      // Waits without end until the reader cancels; the loop then looks at the queue again.
      d.wake.expires_at(Clock::time_point::max());
      co_await d.wake.async_wait(nothrow);
      continue;
    }
    if (Clock::now() < d.queue.front().due) {
      d.wake.expires_at(d.queue.front().due);
      co_await d.wake.async_wait(nothrow);
      continue;
    }
    // The chunk stays at the front while it is written; the reader's push_back on a deque leaves
    // references to it valid.
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(d.queue.front().data), nothrow);
    if (ec) {
      link->shut();
      co_return;
    }
    d.queue.pop_front();
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::uint16_t upstream_port,
                                  std::chrono::microseconds delay,
                                  std::atomic<std::uint64_t>* round_trips) {
  const auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    tcp::socket server(ex);
    auto [cec] = co_await server.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), upstream_port), nothrow);
    if (cec) continue;
    // Otherwise small writes could be held back and lengthen the set delay.
    client.set_option(tcp::no_delay(true));
    server.set_option(tcp::no_delay(true));
    auto link = std::make_shared<Link>(std::move(client), std::move(server));
    asio::co_spawn(ex, read_side(link, true, delay, round_trips), asio::detached);
    asio::co_spawn(ex, read_side(link, false, delay, round_trips), asio::detached);
    asio::co_spawn(ex, write_side(link, true), asio::detached);
    asio::co_spawn(ex, write_side(link, false), asio::detached);
  }
}

}  // namespace

DelayRelay::DelayRelay(std::uint16_t upstream_port, std::chrono::microseconds one_way_delay)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
      upstream_port_(upstream_port),
      delay_(one_way_delay) {
  port_ = acceptor_.local_endpoint().port();
  // Spawned before the thread starts, because run would return at once with no work.
  asio::co_spawn(io_, accept_loop(acceptor_, upstream_port_, delay_, &round_trips_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

DelayRelay::~DelayRelay() {
  // Ends run without waiting for open connections; the thread must be joined before the members it
  // uses go.
  io_.stop();
  thread_.join();
}

}  // namespace brindle::bench
