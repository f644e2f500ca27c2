// soju's message ids in the moved receipts and channels
// (migrate::carried::message_id_columns): rewritten once the history is
// carried, so that they name the moved networks and messages, and compared
// between the two databases in a form the rewrite keeps.
#pragma once

#include "history.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace brindle::move {

// Works out how soju's message ids in the target's copies of the moved
// receipts and channels of `username` are rewritten: the network becomes its
// new id; a db id becomes the new id of the same message, or, for a message
// not carried, the id after which the same carried messages follow. Values
// that are not ids, and ids of networks not moved, stay as they are. Reads
// the source's history, so it runs before the source's deletion.
asio::awaitable<std::expected<std::vector<MessageIdRewrite>, SideError>> plan_message_id_rewrites(
    pg::Client& source, pg::Client& target, const Carried& carried, std::string_view username);

// Writes them; each must change exactly one row.
asio::awaitable<std::expected<std::uint64_t, pg::Error>> rewrite_message_ids(
    pg::Client& target, const std::vector<MessageIdRewrite>& rewrites);

// Whether a move under `plan` rewrites message ids: it carries the messages.
bool rewrites_message_ids(const HistoryPlan& plan) noexcept;

// When `plan` rewrites message ids, replaces `digest`'s entries of the tables
// holding them by digests read from `client` in which each id is in a form
// the rewrite keeps: its network as the position among the networks in
// `scope` (ascending id), its target and type, for a db id the number of the
// target's messages up to it, other bodies as they are. A value that is not
// an id, or names a network outside the scope, is compared byte for byte.
// Each database's ids are read against its own networks and messages, so the
// source's original ids and the target's rewritten ones compare equal.
asio::awaitable<std::expected<void, pg::Error>> digest_message_ids_as_rewritten(pg::Client& client,
                                                                                const HistoryPlan& plan,
                                                                                DigestScope scope,
                                                                                migrate::Digest& digest);

}  // namespace brindle::move
