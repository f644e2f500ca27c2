// The one client decorator of the tests and the benchmark. It records every
// statement, numbers it, and can act around it: just before it is forwarded
// (take a snapshot, kill a backend, stop a server, cancel), instead of
// forwarding it (fail statement k with a given error), and once its result
// is back. Several decorators (one per side) share one Hooks, so statement
// numbers run across both clients, from 1.
#pragma once

#include "support/sent.hpp"

#include <brindle/pg.hpp>

#include <expected>
#include <functional>
#include <string>

namespace brindle::test {

struct Hooks {
  Log log;  // every statement, all sides, in the order they were sent

  // Called with the statement and its number before it is forwarded; may be empty.
  std::function<void(const Sent&, int number)> before;
  // Statement number `fail_at` (from 1; 0: none) is not forwarded; it is
  // answered with `error`, through the awaiting coroutine's executor.
  int fail_at = 0;
  pg::Error error{pg::ErrorKind::server, "injected failure"};
  // Called with the statement, its number and its result; may be empty.
  std::function<void(const Sent&, int number, const std::expected<pg::Result, pg::Error>&)> after;

  int sent() const noexcept { return static_cast<int>(log.size()); }
};

class HookedClient : public pg::Client {
 public:
  HookedClient(std::string side, Hooks& hooks, pg::Client& inner)
      : side_(std::move(side)), hooks_(&hooks), inner_(&inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;

 private:
  std::string side_;
  Hooks* hooks_;
  pg::Client* inner_;
};

}  // namespace brindle::test
