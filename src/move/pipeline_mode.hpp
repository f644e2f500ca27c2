// A move's pipelined writes: inside its transaction, the library's
// statements whose rows nobody reads are queued on both connections and
// answered together, so a move costs round trips per network, not per row.
#pragma once

#include "transaction.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>

namespace brindle::move {

// Puts both connections into pipelined sending.
std::expected<void, SideError> begin_pipelines(pg::Connection& source, pg::Connection& target);
// Puts one, `side` ("source" or "target"), into pipelined sending.
std::expected<void, SideError> begin_pipeline_of(pg::Connection& connection, std::string_view side);

// Ends one, `side`'s, waiting for everything queued on it.
asio::awaitable<std::expected<void, SideError>> end_pipeline_of(pg::Connection& connection,
                                                                std::string_view side);

// Ends both at once, waiting for everything queued; the first failure,
// target first (its writes are the many), then source. Both are ended
// either way.
asio::awaitable<std::expected<void, SideError>> end_pipelines(pg::Connection& source, pg::Connection& target);

}  // namespace brindle::move
