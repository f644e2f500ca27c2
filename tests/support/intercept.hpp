// A client decorator that numbers and records every statement and can act
// just before one is forwarded: take a snapshot, kill a backend, stop a
// server, cancel. Several decorators (one per side) share one Interception,
// so statement numbers run across both clients, from 1.
#pragma once

#include "support/fake_client.hpp"

#include <brindle/pg.hpp>

#include <functional>
#include <string>

namespace brindle::test {

struct Interception {
  Log log;
  // Called with the statement and its number before it is forwarded; may be empty.
  std::function<void(const Sent&, int number)> before;
};

class InterceptingClient : public pg::Client {
 public:
  InterceptingClient(std::string side, Interception& shared, pg::Client& inner)
      : side_(std::move(side)), shared_(&shared), inner_(&inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;

 private:
  std::string side_;
  Interception* shared_;
  pg::Client* inner_;
};

}  // namespace brindle::test
