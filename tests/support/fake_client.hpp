// Stand-in clients for tests: a scripted fake, a recording decorator and a
// decorator that fails the k-th statement. All of them complete through the
// awaiting coroutine's executor, like a real connection.
#pragma once

#include "support/results.hpp"

#include <brindle/pg.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindle::test {

// One statement as a client received it, with its parameters copied.
struct Sent {
  std::string side;  // which client ("source", "target", ...)
  pg::Operation op;
  std::string sql;
  std::vector<pg::Oid> types;
  std::vector<std::optional<std::string>> params;  // raw binary values; nullopt is NULL

  std::optional<std::int32_t> int_param(std::size_t i) const;
  bool is_read() const { return sql.starts_with("SELECT"); }
  bool is_insert() const { return sql.starts_with("INSERT"); }
};

using Log = std::vector<Sent>;

Sent capture(std::string side, pg::Operation op, std::string_view sql, pg::Params params);

// Answers every statement with its handler and records it in `log`.
class FakeClient : public pg::Client {
 public:
  using Handler = std::function<std::expected<pg::Result, pg::Error>(const Sent&)>;
  FakeClient(std::string side, Log& log, Handler handler)
      : side_(std::move(side)), log_(&log), handler_(std::move(handler)) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;

 private:
  std::string side_;
  Log* log_;
  Handler handler_;
};

// Records every statement in `log`, then forwards it to `inner`.
class RecordingClient : public pg::Client {
 public:
  RecordingClient(std::string side, Log& log, pg::Client& inner)
      : side_(std::move(side)), log_(&log), inner_(&inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;

 private:
  std::string side_;
  Log* log_;
  pg::Client* inner_;
};

// Counts statements across every client that shares it; statement number
// `fail_at` (from 1) is not forwarded and fails with `error` instead.
struct FaultPlan {
  int fail_at = 0;  // 0: never
  int sent = 0;
  pg::Error error{pg::ErrorKind::server, "injected failure"};
};

class FailingClient : public pg::Client {
 public:
  FailingClient(FaultPlan& plan, pg::Client& inner) : plan_(&plan), inner_(&inner) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;

 private:
  FaultPlan* plan_;
  pg::Client* inner_;
};

}  // namespace brindle::test
