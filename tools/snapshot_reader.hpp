// A second session on the source that reads what the move's source
// transaction reads: the program carries the history on it while the
// library's deletion runs on the first, so the two overlap.
#pragma once

#include "conninfo.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>

namespace brindle::cli {

// Connects once more to `db` (no waiting for a full server, and for two
// seconds at most, or the connect timeout if shorter) and opens a
// read-only transaction there on the snapshot of `source`'s open REPEATABLE
// READ transaction, which must not have written yet. nullopt when the
// session cannot be had or the snapshot not imported: the caller then reads
// on `source` itself. An error only when exporting the snapshot failed on
// `source`, whose transaction has then failed.
asio::awaitable<std::expected<std::optional<pg::Connection>, pg::Error>> open_snapshot_reader(
    pg::Client& source, const Database& db);

}  // namespace brindle::cli
