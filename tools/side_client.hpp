// A client that remembers the last error of its own statements, so that an
// error the library passes up can be told to come from the source or the
// target.
#pragma once

#include <brindle/pg.hpp>

#include <optional>
#include <utility>

namespace brindle::cli {

class SideClient final : public pg::Client {
 public:
  explicit SideClient(pg::Client& inner) noexcept : inner_(inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override {
    auto r = co_await inner_.send(op, sql, params);
    if (!r) last_error_ = r.error();
    co_return r;
  }

  // Whether `e` is the last error this client's statements met.
  bool raised(const pg::Error& e) const noexcept { return last_error_ && *last_error_ == e; }

 private:
  pg::Client& inner_;
  std::optional<pg::Error> last_error_;
};

}  // namespace brindle::cli
