// A second session on the source that reads what the move's source
// transaction reads: the move carries the history on it while the
// library's deletion runs on the first, so the two overlap.
#pragma once

#include <brindle/move.hpp>

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

namespace brindle::move {

// Connects once more to `db` (no waiting for a full server, and for two
// seconds at most, or the connect timeout if shorter) and opens a
// read-only transaction there on the snapshot of `source`'s open REPEATABLE
// READ transaction, which must not have written yet. nullopt when the
// session cannot be had or the snapshot not imported: the caller then reads
// on `source` itself. An error only when exporting the snapshot failed on
// `source`, whose transaction has then failed.
asio::awaitable<std::expected<std::optional<pg::Connection>, pg::Error>> open_snapshot_reader(
    pg::Client& source, Sessions& sessions, const Database& db);

}  // namespace brindle::move
