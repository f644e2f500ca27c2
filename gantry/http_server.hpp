// gantry's HTTP/1.1 server on Boost.Beast: accepts on one address, one
// coroutine per connection on the next of the event loops, with the limits every
// request is held to (headers within 10 s, bodies of at most 64 KiB, at most
// `max_connections` connections at once).
#pragma once

#include "gantry/config.hpp"
#include "gantry/event_loops.hpp"
#include "gantry/http.hpp"

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace gantry {

struct HttpLimits {
  std::size_t max_body = 64 * 1024;
  std::size_t max_header = 16 * 1024;
  std::chrono::seconds header_time{10};  // also how long a kept-alive connection may stay idle
  std::chrono::seconds body_time{30};
  std::chrono::seconds write_time{30};
  int max_connections = 1024;
};

// Answers one request; `peer` is the client's address.
using Handler = std::function<asio::awaitable<Answer>(Request request, std::string peer)>;
// Called for an answer the server makes itself (413, 400), for the metrics.
using Refusal = std::function<void(const Response&)>;

class HttpServer {
 public:
  // Binds and listens; throws boost::system::system_error when it cannot.
  // Accepts on the main loop; each connection runs on the next loop.
  HttpServer(EventLoops& loops, const ListenAddress& address, HttpLimits limits, Handler handler,
             Refusal refused);

  // The address it listens on (the real port when 0 was asked for).
  asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

  // Starts accepting on the io_context.
  void start();
  // Stops accepting; connections being answered finish their request.
  void stop();

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket socket);

  EventLoops& loops_;
  asio::ip::tcp::acceptor acceptor_;
  HttpLimits limits_;
  Handler handler_;
  Refusal refused_;
  std::shared_ptr<std::atomic<int>> connections_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace gantry
