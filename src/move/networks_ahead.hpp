// The target's network inserts of a pipelined move, sent ahead. The library
// waits for each network's insert, whose answer (the new id) the rows under
// the network are bound with: a round trip per network. Having seen the
// user's networks as the library read them from the source, and the id the
// target gave the user, this sends the inserts of all of them together when
// the library sends the first, bound as the library binds them, and answers
// each network insert of the library's from those answers, in order, once
// its statement and parameters are found to be exactly the ones sent ahead.
// One that differs fails with a usage error (inside the move's transaction,
// which then rolls back what was sent ahead). The target thus sees every
// network's insert before the rows under the first; everything else in the
// library's order.
#pragma once

#include "prefetched_source.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brindle::move {

class NetworksAhead final : public pg::Client {
 public:
  // `target`: what the target's statements go on to.
  explicit NetworksAhead(pg::Client& target) noexcept : target_(target), reads_(*this) {}

  // While on, the networks read through reads() are kept, and their inserts
  // sent ahead; off (the default), every call goes through as it comes.
  void send_ahead(bool on) noexcept;

  // The library's source reads, through this: the read of the user's
  // networks is kept (a copy of its rows).
  pg::Client& reads(pg::Client& source) noexcept {
    reads_.inner = &source;
    return reads_;
  }

  // Whether the last call was answered from what was sent ahead: what was
  // queued since need not have been answered.
  bool answered_ahead() const noexcept { return answered_ahead_; }

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override;

 private:
  class Reads final : public pg::Client {
   public:
    explicit Reads(NetworksAhead& owner) noexcept : owner_(owner) {}
    asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                               pg::Params params) override;
    asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
        std::span<const pg::Statement> statements) override;
    pg::Client* inner = nullptr;

   private:
    NetworksAhead& owner_;
  };

  // Sends every kept network's insert together; false when there is nothing
  // to send ahead (fewer than two networks, or what they need is missing).
  asio::awaitable<bool> send_all();

  pg::Client& target_;
  Reads reads_;
  bool on_ = false;
  std::optional<pg::Result> networks_;   // the library's read of them
  std::optional<std::int32_t> user_id_;  // the target's answer to the user's insert
  std::vector<PlannedRead> sent_;        // per network, its insert as sent ahead, byte for byte
  std::vector<std::expected<pg::Result, pg::Error>> answers_;
  std::size_t next_ = 0;  // the next of the library's network inserts
  bool tried_ = false;    // at the library's first network insert
  bool answered_ahead_ = false;
};

}  // namespace brindle::move
