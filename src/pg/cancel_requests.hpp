// Cancel requests for connections given up while the server is still
// working on them.
//
// libpq's PQcancel connects to the server and waits for it, blocking, so
// each request is sent from a thread of its own, never the event loop's. The
// requests belong to the execution context the connection ran on (an Asio
// service): when the context is destroyed, it waits a bounded time for the
// requests still on their way, so that a program exiting right after giving
// up a connection has still told the server.
#pragma once

#include <brindle/asio.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <memory>

struct pg_conn;

namespace brindle::pg::detail {

class CancelRequests final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  // How long destroying the context waits for requests still on their way.
  static constexpr std::chrono::seconds drain_limit{3};

  explicit CancelRequests(asio::execution_context& context);
  ~CancelRequests() override;

  // Asks the server to cancel what `conn` (still open) is running. Returns at
  // once; the request goes out on a thread of its own.
  void send(pg_conn* conn);

 private:
  void shutdown() override;

  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace brindle::pg::detail
