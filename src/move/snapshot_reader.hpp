// A second session on the source that reads what the move's source
// transaction reads: the move carries the history on it while the
// library's deletion runs on the first, so the two overlap. Its connection
// is opened early, beside the move's other work, and the snapshot imported
// only once the session is needed.
#pragma once

#include "abandon.hpp"

#include <brindle/move.hpp>

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace brindle::move {

// Connecting the second session in the background. Connects to `db` at
// once (no waiting for a full server, and for two seconds at most, or the
// connect timeout if shorter); a cancellation of `abandon` cancels the
// connecting, and closes the session once had (it sits in
// abandon.connections[slot] until taken). take() or give_back() must be
// awaited before `abandon`, `sessions` or `db` go.
class ReaderOpening {
 public:
  ReaderOpening(asio::any_io_executor executor, Sessions& sessions, const Database& db, Abandon& abandon,
                std::size_t slot);

  // The session once connecting is done; nullopt when it could not be had
  // in time, or the move was cancelled.
  asio::awaitable<std::optional<pg::Connection>> take();
  // Not needed: connecting stops, and a session had goes back to the Sessions.
  asio::awaitable<void> give_back();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sessions& sessions_;
  const Database& db_;
  Abandon& abandon_;
  std::size_t slot_;
};

// The statement that exports the snapshot of the source's open REPEATABLE
// READ transaction (sent with its BEGIN, before anything is written), and
// the import its answer names.
pg::Statement export_snapshot_statement();
std::expected<std::string, pg::Error> exported_import(const std::expected<pg::Result, pg::Error>& answer);

// Opens a read-only transaction on `reader` on the exported snapshot that
// `import` (exported_import's) names, within the time the session may take
// to be had. False when it could not be imported in it: the caller then
// closes `reader` and reads on the source's first session itself.
asio::awaitable<bool> import_snapshot(pg::Connection& reader, std::string_view import, const Database& db);

}  // namespace brindle::move
