/*
 * Accepts connections on the main event loop and gives each a coroutine, on a loop picked by
 * loops_.next(), that reads a request, awaits the handler and writes the answer until the
 * connection is to close. An answer leaves by one of three paths: prepared bytes sent as they
 * stand, a body streamed until it ends, or a response serialized by Beast. The accept loop and the
 * connections share two atomics, the connection count and the stopping flag, as they may run on
 * different threads. The constructor already binds and listens; start() begins accepting and
 * stop() ends it.
 */
#include "gantry/http_server.hpp"

#include "gantry/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/write.hpp>

#include <array>

namespace gantry {
namespace {

using tcp = asio::ip::tcp;
namespace beast = boost::beast;

// Gives back a connection's place in the count when it ends (the accept
// loop takes it, so that connections accepted one after the other are
// counted in that order).
struct Counted {
  // Held jointly with the server, so the decrement does not need the server's own pointer.
  std::shared_ptr<std::atomic<int>> count;
  // Takes over a place already counted: made without a matching increment, it would push the count
  // below the real number.
  explicit Counted(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) {}
  ~Counted() { --*count; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// The header of `response` without a length, then the body as `body` writes it
// until it returns; the end of the body is the end of the connection.
asio::awaitable<void> write_streamed(beast::tcp_stream& stream, Response response,
                                     std::function<asio::awaitable<void>(BodyWriter&)>& body) {
  http::response<http::empty_body> head(response.result(), response.version());
  for (const auto& field : response) head.set(field.name_string(), field.value());
  head.keep_alive(false);
  add_security_headers(head);
  const std::string header = head_text(head.base());
  boost::system::error_code ec;
  stream.expires_after(std::chrono::seconds(30));
  co_await asio::async_write(stream, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // Each piece has 30 seconds of its own, so a stream may last for hours as long as every write
  // gets through in time. The writer refers to `stream` and must not be used once body() has
  // returned.
  BodyWriter write = [&stream](std::string_view piece) -> asio::awaitable<bool> {
    boost::system::error_code wec;
    stream.expires_after(std::chrono::seconds(30));
    co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                               asio::redirect_error(asio::use_awaitable, wec));
    co_return !wec;
  };
  co_await body(write);
}

}  // namespace

HttpServer::HttpServer(EventLoops& loops, const ListenAddress& address, HttpLimits limits, Handler handler,
                       Refusal refused)
    : loops_(loops),
      acceptor_(loops.main()),
      limits_(limits),
      handler_(std::move(handler)),
      refused_(std::move(refused)) {
  const tcp::endpoint endpoint(asio::ip::make_address(address.host), address.port);
  acceptor_.open(endpoint.protocol());
  // Must be set before bind() to have an effect; it lets a restarted gantry bind while connections
  // of the previous run linger in TIME_WAIT.
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
}

void HttpServer::start() { asio::co_spawn(acceptor_.get_executor(), accept_loop(), asio::detached); }

// Sets the flag first, so that requests read from now on are answered without keep-alive, then
// closes the acceptor on its own loop, since an acceptor must not be used from two threads at
// once. The close aborts the pending accept, which ends accept_loop().
void HttpServer::stop() {
  *stopping_ = true;
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<void> HttpServer::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  for (;;) {
    boost::system::error_code ec;
    // The executor passed here becomes the new socket's, which is what puts the connection's later
    // work on that loop.
    tcp::socket socket =
        co_await acceptor_.async_accept(loops_.next(), asio::redirect_error(asio::use_awaitable, ec));
    // The second test catches a stop() that came during the pause below or just as a connection
    // was accepted, when the error is not operation_aborted.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors or the like: wait a little rather than spin.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Only this loop raises the count and connections only lower it, so checking and then adding
    // cannot overshoot: with a limit of 1024, the next connection is closed while 1024 are open.
    if (connections_->load() >= limits_.max_connections) {
      socket.close(ec);  // over the limit: refused at once, before reading anything
      continue;
    }
    ++*connections_;
    // Read before the call below, whose arguments have no fixed order and one of which moves the
    // socket.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::serve(tcp::socket socket) {
  // Declared before the stream and so destroyed after it: the place is given back once the socket
  // is closed, whichever way the coroutine ends.
  Counted counted(connections_);
  boost::system::error_code ec;
  // The overload with `ec` does not throw when the client has already gone; the peer is then
  // "unknown".
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string("unknown") : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  // Outlives the loop's rounds, because a read may take in bytes of the next request; the parser
  // is made anew, as it reads one message only.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.max_header));
    parser.body_limit(limits_.max_body);
    stream.expires_after(limits_.header_time);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // A request without a body is complete after its header. Only one with a body left to read
    // gets the second deadline.
    if (!ec && !parser.is_done()) {
      stream.expires_after(limits_.body_time);
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    Response response;
    std::function<asio::awaitable<void>(BodyWriter&)> body_stream;
    std::shared_ptr<const PreparedResponse> prepared;
    // Stays false for the errors answered below: the rest of such a request may be unread, and its
    // bytes would be taken for the next request.
    bool keep_alive = false;
    if (ec == http::error::body_limit) {
      response = problem(http::status::payload_too_large,
                         "request bodies may be at most " + std::to_string(limits_.max_body / 1024) + " KiB");
      refused_(response);
    } else if (ec == http::error::header_limit) {
      response = problem(http::status::request_header_fields_too_large, "the request's header is too large");
      refused_(response);
    } else if (ec && ec != http::error::end_of_stream && ec != beast::error::timeout &&
               ec.category() == http::make_error_code(http::error::bad_target).category()) {
      // The parser's errors share one category, so this branch takes all of them not handled
      // above, while socket errors fall to the next.
      response = problem(http::status::bad_request, "the request is not HTTP/1.1 that can be read");
      refused_(response);
    } else if (ec) {
      co_return;  // the client went away, or was too slow
    } else {
      Request request = parser.release();
      // Read before the request is moved into the handler. Once stopping, a connection closes
      // after the answer in hand.
      keep_alive = request.keep_alive() && !*stopping_;
      const unsigned version = request.version();
      Answer answer = co_await handler_(std::move(request), peer);
      prepared = std::move(answer.prepared);
      // The prepared header fits only HTTP/1.1 with keep-alive. A client on 1.0, or a connection
      // about to close, needs another version or a Connection field, so the response is copied and
      // serialized below.
      if (prepared && (version != 11 || !keep_alive)) {
        response = prepared->response;  // its header differs: made as any other
        prepared = nullptr;
      } else if (!prepared) {
        response = std::move(answer.response);
      }
      body_stream = std::move(answer.stream);
      response.version(version);
    }
    if (prepared) {
      // Written as made: HTTP/1.1 keeps the connection open without saying so.
      static constexpr std::string_view end_of_head = "\r\n";
      // Sends the three parts in one write without copying them; `prepared` keeps the memory alive
      // until the write is done.
      const std::array buffers{asio::buffer(prepared->head),
                               asio::buffer(end_of_head.data(), end_of_head.size()),
                               asio::buffer(prepared->response.body())};
      stream.expires_after(limits_.write_time);
      co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      continue;
    }
    if (body_stream) {
      // The status line may have been sent by the time the body throws, so no error answer can
      // replace it: the failure is logged and the connection closed.
      try {
        co_await write_streamed(stream, std::move(response), body_stream);
      } catch (const std::exception& e) {
        log_line(std::string("internal error streaming an answer: ") + e.what());
      }
      break;
    }
    response.keep_alive(keep_alive);
    add_security_headers(response);
    stream.expires_after(limits_.write_time);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) break;
  }
  // Ends the sending side after the last answer; an error no longer matters, since the socket
  // closes on return.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace gantry
