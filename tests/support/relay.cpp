#include "support/relay.hpp"

#include "support/cluster.hpp"
#include "support/server_user.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace brindle::test {

using asio::ip::tcp;
using Socket = asio::generic::stream_protocol::socket;
using Clock = std::chrono::steady_clock;

namespace {

// What the client data of a connection can set off: a cut or a drop.
struct Fault {
  DataPredicate matches;
  int left = 0;

  // Whether `data` sets it off, counting it down.
  bool fires(std::string_view data) {
    if (left <= 0 || !matches || !matches(data)) return false;
    --left;
    return true;
  }
};

}  // namespace

struct Relay::State {
  Upstream upstream;
  std::chrono::microseconds delay;
  std::atomic<std::uint64_t>* round_trips;
  std::atomic<std::uint64_t>* serial_round_trips;
  std::atomic<std::uint64_t>* answered_depth;
  std::atomic<std::uint64_t>* connections;
  std::atomic<int>* cuts;
  std::atomic<int>* drops;
  std::mutex mutex;
  Fault cut;
  Fault drop;

  // Whether this piece of client data cuts its connection once passed on.
  bool cuts_after(std::string_view data) {
    std::lock_guard lock(mutex);
    return cut.fires(data);
  }
  // Whether this piece of client data is dropped, closing its connection.
  bool drops_it(std::string_view data) {
    std::lock_guard lock(mutex);
    return drop.fires(data);
  }
};

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// With BRINDLE_RELAY_TRACE set, each piece of client data is written to
// stderr with the chain it is in: the message types and the start of each
// statement's text, for finding where a client's round trips go.
bool tracing() {
  static const bool on = std::getenv("BRINDLE_RELAY_TRACE") != nullptr;
  return on;
}

void trace(const void* link, std::uint64_t depth, std::string_view data) {
  std::string line;
  std::size_t at = 0;
  while (at + 5 <= data.size()) {
    const char type = data[at];
    const auto len = (std::uint32_t(std::uint8_t(data[at + 1])) << 24) |
                     (std::uint32_t(std::uint8_t(data[at + 2])) << 16) |
                     (std::uint32_t(std::uint8_t(data[at + 3])) << 8) |
                     std::uint32_t(std::uint8_t(data[at + 4]));
    if (type < 'A' || type > 'z' || len < 4) {
      line += " (startup)";
      break;
    }
    line += ' ';
    line += type;
    if (type == 'Q' || type == 'P') {
      std::string_view body = data.substr(at + 5, std::min<std::size_t>(len - 4, data.size() - at - 5));
      if (type == 'P') body = body.substr(std::min(body.size(), body.find('\0') + 1));
      line += '[';
      line += std::string(body.substr(0, std::min<std::size_t>(body.find('\0'), 60)));
      line += ']';
    }
    at += 1 + len;
  }
  std::fprintf(stderr, "relay %3llu %p%s\n", static_cast<unsigned long long>(depth), link, line.c_str());
}

struct Chunk {
  Clock::time_point due;
  std::vector<char> data;
  std::uint64_t depth = 0;  // from the server: the chain of the round trip it answers
  bool cut = false;         // the connection is cut once this reached the server
  bool drop = false;        // instead of passing this on, the connection is closed
};

// One direction of one relayed connection: what was read and not yet written.
struct Direction {
  explicit Direction(const asio::any_io_executor& ex) : wake(ex) {}
  std::deque<Chunk> queue;
  asio::steady_timer wake;
  bool closed = false;
};

struct Link {
  Link(Socket c, Socket s)
      : client(std::move(c)), server(std::move(s)), up(client.get_executor()), down(client.get_executor()) {}
  Socket client;
  Socket server;
  Direction up;    // client to server
  Direction down;  // server to client
  bool server_answered = true;
  std::uint64_t depth = 0;  // the chain of this connection's current round trip
  bool cut = false;

  void shut() {
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
    stop_forwarding();
  }
  // The client loses the connection at once; the server sees it end
  // normally after what it was sent, and is read to its end.
  void cut_off() {
    cut = true;
    boost::system::error_code ec;
    client.close(ec);
    server.shutdown(Socket::shutdown_send, ec);
    stop_forwarding();
  }
  void stop_forwarding() {
    up.closed = down.closed = true;
    up.queue.clear();
    down.queue.clear();
    up.wake.cancel();
    down.wake.cancel();
  }
};

asio::awaitable<void> read_side(std::shared_ptr<Link> link, bool upstream,
                                std::shared_ptr<Relay::State> state) {
  Socket& from = upstream ? link->client : link->server;
  Direction& d = upstream ? link->up : link->down;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), nothrow);
    if (ec) {
      if (link->cut && !upstream) {
        boost::system::error_code ignored;
        link->server.close(ignored);
      }
      d.closed = true;
      d.wake.cancel();
      co_return;
    }
    if (link->cut) continue;  // the server's replies after a cut go nowhere
    if (upstream) {
      // It may depend on every answer passed on so far, on any connection,
      // and may be sent while earlier data on this one is still unanswered.
      const std::uint64_t depth = state->answered_depth->load() + 1;
      if (link->server_answered) {
        ++*state->round_trips;
        link->depth = depth;
      } else {
        link->depth = std::max(link->depth, depth);
      }
      link->server_answered = false;
      if (link->depth > state->serial_round_trips->load()) *state->serial_round_trips = link->depth;
      if (tracing()) trace(link.get(), link->depth, std::string_view(buf.data(), n));
    } else {
      link->server_answered = true;
    }
    Chunk chunk{Clock::now() + state->delay,
                std::vector<char>(buf.begin(), buf.begin() + static_cast<long>(n)),
                upstream ? 0 : link->depth};
    if (upstream) {
      const std::string_view data(chunk.data.data(), chunk.data.size());
      chunk.drop = state->drops_it(data);
      chunk.cut = !chunk.drop && state->cuts_after(data);
    }
    d.queue.push_back(std::move(chunk));
    d.wake.cancel();
  }
}

asio::awaitable<void> write_side(std::shared_ptr<Link> link, bool upstream,
                                 std::shared_ptr<Relay::State> state) {
  Socket& to = upstream ? link->server : link->client;
  Direction& d = upstream ? link->up : link->down;
  for (;;) {
    if (link->cut) co_return;
    if (d.queue.empty()) {
      if (d.closed) {
        link->shut();
        co_return;
      }
      d.wake.expires_at(Clock::time_point::max());
      co_await d.wake.async_wait(nothrow);
      continue;
    }
    if (Clock::now() < d.queue.front().due) {
      d.wake.expires_at(d.queue.front().due);
      co_await d.wake.async_wait(nothrow);
      continue;
    }
    if (d.queue.front().drop) {
      ++*state->drops;  // counted before the client can see the connection end
      link->shut();
      co_return;
    }
    // Taken off the queue first: the other direction may clear the queue
    // (shutting the link) while this write is in flight or its completion
    // is still to run.
    const Chunk chunk = std::move(d.queue.front());
    d.queue.pop_front();
    // Before the write: the client may have the answer and send again
    // before this coroutine resumes.
    if (!upstream && chunk.depth > state->answered_depth->load()) *state->answered_depth = chunk.depth;
    auto [ec, n] = co_await asio::async_write(to, asio::buffer(chunk.data), nothrow);
    if (ec) {
      link->shut();
      co_return;
    }
    if (chunk.cut) {
      ++*state->cuts;  // counted before the client can see the connection end
      link->cut_off();
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Relay::State> state) {
  const auto ex = acceptor.get_executor();
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    Socket server(ex);
    boost::system::error_code cec;
    if (state->upstream.unix_socket.empty()) {
      std::tie(cec) = co_await server.async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), state->upstream.tcp_port), nothrow);
    } else {
      std::tie(cec) = co_await server.async_connect(
          asio::local::stream_protocol::endpoint(state->upstream.unix_socket), nothrow);
    }
    if (cec) continue;  // the client sees its connection close
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    server.set_option(tcp::no_delay(true), ignored);  // refused on a Unix socket; nothing to do there
    ++*state->connections;
    auto link = std::make_shared<Link>(Socket(std::move(client)), std::move(server));
    asio::co_spawn(ex, read_side(link, true, state), asio::detached);
    asio::co_spawn(ex, read_side(link, false, state), asio::detached);
    asio::co_spawn(ex, write_side(link, true, state), asio::detached);
    asio::co_spawn(ex, write_side(link, false, state), asio::detached);
  }
}

std::string loopback_conninfo(std::uint16_t port, std::string_view dbname) {
  return "hostaddr=127.0.0.1 port=" + std::to_string(port) +
         " user=postgres dbname=" + quote_conninfo(dbname);
}

}  // namespace

Upstream Upstream::of(const Cluster& cluster) {
  return {.unix_socket = cluster.socket_dir() + "/.s.PGSQL." + std::to_string(cluster.port())};
}

Relay::Relay(Upstream upstream, std::chrono::microseconds one_way_delay)
    : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), delay_(one_way_delay) {
  port_ = acceptor_.local_endpoint().port();
  state_ = std::make_shared<State>();
  state_->upstream = std::move(upstream);
  state_->delay = delay_;
  state_->round_trips = &round_trips_;
  state_->serial_round_trips = &serial_round_trips_;
  state_->answered_depth = &answered_depth_;
  state_->connections = &connections_;
  state_->cuts = &cuts_;
  state_->drops = &drops_;
  asio::co_spawn(io_, accept_loop(acceptor_, state_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

Relay::~Relay() {
  io_.stop();
  thread_.join();
}

std::string Relay::conninfo(std::string_view dbname) const { return loopback_conninfo(port_, dbname); }

void Relay::cut_after(DataPredicate matches, int times) {
  std::lock_guard lock(state_->mutex);
  state_->cut = {std::move(matches), times};
}

void Relay::drop(DataPredicate matches, int times) {
  std::lock_guard lock(state_->mutex);
  state_->drop = {std::move(matches), times};
}

DataPredicate holds(std::string text) {
  return
      [text = std::move(text)](std::string_view data) { return data.find(text) != std::string_view::npos; };
}

namespace {

asio::awaitable<void> hold_forever(tcp::acceptor& acceptor, std::atomic<int>* accepted) {
  std::vector<tcp::socket> held;  // open until the server goes
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(nothrow);
    if (ec) co_return;
    ++*accepted;
    held.push_back(std::move(client));
  }
}

}  // namespace

SilentServer::SilentServer() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, hold_forever(acceptor_, &accepted_), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

SilentServer::~SilentServer() {
  io_.stop();
  thread_.join();
}

std::string SilentServer::conninfo() const { return loopback_conninfo(port_, "postgres"); }

}  // namespace brindle::test
