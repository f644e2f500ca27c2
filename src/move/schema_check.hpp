// What a move needs of the two databases' soju schemas, read before the
// user: soju's schema version of each ("Config".version), the columns a move
// reads that the source lacks (a soju older than its migration 14 has no
// "User".max_networks), whether the target holds a soju schema at all, and
// every written column whose type differs between the two catalogues. Plan
// and move both refuse on it, alike.
#pragma once

#include "transaction.hpp"

#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>

namespace brindle::move {

// `target` null: the source alone (a plan without a target). `history`:
// the message history's columns are written too.
asio::awaitable<std::expected<SchemaCheck, SideError>> check_schema(pg::Client& source, pg::Client* target,
                                                                    bool history);

// The refusal a check that refuses() makes: on the source when it lacks
// columns, else on the target.
Failure schema_failure(SchemaCheck check);

}  // namespace brindle::move
