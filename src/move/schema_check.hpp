// What a move needs of the two databases' soju schemas, read before the
// user: soju's schema version of each ("Config".version), the columns a move
// reads that the source lacks (a soju older than its migration 14 has no
// "User".max_networks), whether the target holds a soju schema at all, and
// every written column whose type differs between the two catalogues. Plan
// and move both refuse on it, alike.
#pragma once

#include "read_batch.hpp"
#include "transaction.hpp"

#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>

namespace brindle::move {

// `target` null: the source alone (a plan without a target). `history`:
// the message history's columns are written too. `in_transaction`: both
// clients' statements run inside a transaction. One round trip.
asio::awaitable<std::expected<SchemaCheck, SideError>> check_schema(pg::Client& source, pg::Client* target,
                                                                    bool history, bool in_transaction);

// The same check with its reads sent in batches beside others: each side's
// reads are added to its batch, and the check is made from the answers once
// both were sent (`target` null: the source alone).
struct SchemaReads {
  std::size_t columns = 0, hidden = 0, version = 0;  // positions in the batch
};
SchemaReads add_schema_reads(ReadBatch& batch);
std::expected<SchemaCheck, SideError> schema_check_of(ReadBatch& source, const SchemaReads& source_reads,
                                                      ReadBatch* target, const SchemaReads& target_reads,
                                                      bool history);

// The refusal a check that refuses() makes: on the source when it lacks
// columns, else on the target.
Failure schema_failure(SchemaCheck check);

}  // namespace brindle::move
