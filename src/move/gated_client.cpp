// The client whose calls wait while it is closed.
#include "gated_client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brindle::move {

GatedClient::GatedClient(pg::Client& inner, const asio::any_io_executor& executor)
    : inner_(inner), opened_(executor) {}

void GatedClient::close() noexcept {
  open_ = false;
  // A wait on this expiry never runs out by itself. Setting it also cancels waits already pending,
  // and the loop in opened() starts them again.
  opened_.expires_at(asio::steady_timer::time_point::max());
}

void GatedClient::open() noexcept {
  open_ = true;
  opened_.cancel();  // wakes whoever waits
}

asio::awaitable<void> GatedClient::opened() {
  // Checked again after each wake, since a close() may come between open()'s cancel and this
  // coroutine resuming.
  while (!open_) {
    boost::system::error_code ec;
    // Cancellation is the normal wake, so it lands in ec instead of being thrown.
    co_await opened_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<std::expected<pg::Result, pg::Error>> GatedClient::send(pg::Operation op,
                                                                        std::string_view sql,
                                                                        pg::Params params) {
  co_await opened();
  co_return co_await inner_.send(op, sql, params);
}

asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> GatedClient::send_batch(
    std::span<const pg::Statement> statements) {
  // Waits once for the whole batch; a later close() does not hold back what was already passed on.
  co_await opened();
  co_return co_await inner_.send_batch(statements);
}

}  // namespace brindle::move
