// The transactions a move wraps around a library operation.
//
// The source runs at REPEATABLE READ, so the checks, the digest and the
// library's reads all see one snapshot, and the final deletion fails rather
// than remove a user row that changed meanwhile. Commits go target first,
// then source: a failure before the source's commit leaves the user where it
// was, never nowhere.
#pragma once

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <string>
#include <string_view>

namespace brindle::move {

// An error of one of the two connections.
struct SideError {
  std::string_view side;  // "source" or "target"
  pg::Error error;
};

// The limits a session's statements run under: a lock timeout (none: the
// one the session started with stands), a statement timeout, and no idle
// timeout while a transaction waits for the other side.
struct Settings {
  std::optional<std::string> lock_timeout;  // "30000ms"
  std::string statement_timeout = "0";
};

// Each BEGIN is sent with the settings local to its transaction in the same
// round trip, so that nothing of them outlives it in a pooled session. Both
// at once; `source_then` and `target_then` go in each side's round trip
// behind them, and their answers are returned (source's, target's).
using Answers = std::vector<std::expected<pg::Result, pg::Error>>;
asio::awaitable<std::expected<std::pair<Answers, Answers>, SideError>> begin_both(
    pg::Client& source, pg::Client& target, const Settings& source_settings, const Settings& target_settings,
    std::span<const pg::Statement> source_then = {}, std::span<const pg::Statement> target_then = {});

// What one side sends in its BEGIN's round trip besides: `ahead` before the
// BEGIN, each on its own, so that their answers come whatever becomes of
// it (a check deciding whether the session is used at all), and `then`
// behind the settings.
struct Alongside {
  std::span<const pg::Statement> ahead = {};
  std::span<const pg::Statement> then = {};
};
// One side's answers: `ahead`'s, and `then`'s once its BEGIN and settings
// succeeded; their error otherwise (the transaction is then not open).
struct Begun {
  Answers ahead;
  std::expected<Answers, pg::Error> then;
};
// Both BEGINs at once, as begin_both, but nothing rolled back: the caller
// decides once it has read the `ahead` answers.
asio::awaitable<std::pair<Begun, Begun>> send_begins(pg::Client& source, pg::Client& target,
                                                     const Settings& source_settings,
                                                     const Settings& target_settings, Alongside source_with,
                                                     Alongside target_with);

// A plain transaction on one database (remove-user).
asio::awaitable<std::expected<void, pg::Error>> begin(pg::Client& client, const Settings& settings);

// A read-only snapshot, for reading only (plan).
asio::awaitable<std::expected<void, pg::Error>> begin_read_only(pg::Client& client, const Settings& settings);

// A read-only snapshot on the snapshot `import` (a SET TRANSACTION SNAPSHOT) names.
asio::awaitable<std::expected<void, pg::Error>> begin_on_snapshot(pg::Client& client, std::string_view import,
                                                                  const Settings& settings);

// The settings for the rest of the session, for statements sent outside a
// transaction (a move without one, the checks after a lost COMMIT).
asio::awaitable<std::expected<void, pg::Error>> set_for_session(pg::Client& client, const Settings& settings);

// Rolls back what is open. Errors are ignored: a connection that broke has
// already rolled back on the server.
asio::awaitable<void> rollback(pg::Client& client);
asio::awaitable<void> rollback_both(pg::Client& source, pg::Client& target);

// Commits the target, then the source. When the target's commit fails, the
// source is rolled back and side is "target"; when only the source's commit
// fails, side is "source" and the target's commit stands.
asio::awaitable<std::expected<void, SideError>> commit_target_then_source(pg::Client& source,
                                                                          pg::Client& target);

// Commits one transaction; a transaction the server rolled back instead is an error.
asio::awaitable<std::expected<void, pg::Error>> commit(pg::Client& client);

// One side's transaction of a move: BEGIN, a COMMIT that checks its tag,
// and a ROLLBACK of what is still open, so that ending a move early has one
// way to leave its databases as they were. Not open until begun; a COMMIT
// ends it whatever its outcome.
class Transaction {
 public:
  explicit Transaction(pg::Client& client) noexcept : client_(client) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool open() const noexcept { return open_; }
  // Marks it begun by begin_both.
  void begun() noexcept { open_ = true; }
  asio::awaitable<std::expected<void, pg::Error>> commit();
  // Rolls back while open; nothing otherwise.
  asio::awaitable<void> rollback();

 private:
  pg::Client& client_;
  bool open_ = false;
};

}  // namespace brindle::move
