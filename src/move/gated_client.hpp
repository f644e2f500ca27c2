// A client whose calls wait while it is closed: for a session that another
// part of the move is using for a while, so that a call waits its turn
// instead of meeting the other's statements on the connection.
#pragma once

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <span>
#include <string_view>
#include <vector>

namespace brindle::move {

class GatedClient final : public pg::Client {
 public:
  // Open at first.
  GatedClient(pg::Client& inner, const asio::any_io_executor& executor);

  // Calls from now on wait until open() (which every path that closed it
  // must reach: nothing else ends the wait).
  void close() noexcept;
  void open() noexcept;
  // Waits until it is open.
  asio::awaitable<void> opened();

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override;

 private:
  pg::Client& inner_;
  asio::steady_timer opened_;
  bool open_ = true;
};

}  // namespace brindle::move
