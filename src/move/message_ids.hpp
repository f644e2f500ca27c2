// soju's message ids in the moved receipts and channels
// (migrate::carried::message_id_columns): rewritten once the history is
// carried, so that they name the moved networks and messages, and compared
// between the two databases in a form the rewrite keeps.
#pragma once

#include "history.hpp"
#include "read_batch.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::move {

// How the ids are rewritten, and those the rewrite could not keep as they
// mean: an id naming a network that is not the user's under the id a moved
// network got in the target would name that network there.
struct IdRewrites {
  std::vector<MessageIdRewrite> rewrites;
  std::vector<std::string> unkept;
  StoredIds after;  // what the target's id columns store once the rewrites are written
};

// Works out how soju's message ids in the target's copies of the moved
// receipts and channels of `username` are rewritten: the network becomes its
// new id; a db id becomes the new id of the same message, or, for a message
// not carried, the id after which the same carried messages follow. Without
// the history carried, a db id becomes the target's greatest "Message" id, so
// that soju sends what arrives there from now on. Values that are not ids,
// and ids of networks not moved, stay as they are. Reads the source's
// history, so it runs before the source's deletion.
asio::awaitable<std::expected<IdRewrites, SideError>> plan_message_id_rewrites(pg::Client& source,
                                                                               pg::Client& target,
                                                                               const Carried& carried,
                                                                               std::string_view username);

// Before anything is written: the ids of the user's moved receipts and
// channels that the rewrite would not keep, foreseen from the target's
// catalogue and id sequences (the ids its networks and messages would get):
// rewritten longer than the target's column takes, or naming a network that
// is not the user's under an id a moved network would get. Empty when none.
// The source's and the target's reads at once.
asio::awaitable<std::expected<std::vector<std::string>, SideError>> foresee_message_ids(
    pg::Client& source, pg::Client& target, const migrate::Inventory& inventory, const HistoryPlan& plan);

// The same foresight with its reads sent in batches beside others: the
// source's stored ids in the move's scope (foresight_scope), and the
// target's column sizes and id sequences, which need nothing of the source.
std::size_t add_stored_ids_read(ReadBatch& source, const DigestScope& scope);
std::size_t add_foresight_read(ReadBatch& target);
DigestScope foresight_scope(const migrate::Inventory& inventory);
// From their answers.
std::expected<std::vector<std::string>, SideError> foresee_message_ids(
    std::expected<pg::Result, pg::Error>& stored, std::expected<pg::Result, pg::Error>& target,
    const migrate::Inventory& inventory, const HistoryPlan& plan);

// Writes them, per column in runs of rows, all in one round trip; each
// must change exactly one row.
asio::awaitable<std::expected<std::uint64_t, pg::Error>> rewrite_message_ids(
    pg::Client& target, const std::vector<MessageIdRewrite>& rewrites);

// Whether a move under `plan` rewrites message ids: it carries the messages.
bool rewrites_message_ids(const HistoryPlan& plan) noexcept;

// Replaces `digest`'s entries of the tables holding message ids by digests
// read from `client` in which each id is in a form the rewrite keeps: its
// network as the position among the networks in `scope` (ascending id), its
// target and type, for a db id the number of the target's messages up to it
// when `plan` carries the messages (else nothing: the uncarried history is not
// in the target), other bodies as they are. A value that is not an id, or
// names a network outside the scope, is compared byte for byte.
// Each database's ids are read against its own networks and messages, so the
// source's original ids and the target's rewritten ones compare equal.
// With `known`, what `client` stores in `scope`, read in the same
// transaction with nothing written since but what it says: not read again,
// and each id's row is hashed as differing when it no longer stores it.
// Without `ranked`, the scope is known to hold no messages: every db id's
// rank is 0, and none is read.
asio::awaitable<std::expected<void, pg::Error>> digest_message_ids_as_rewritten(
    pg::Client& client, const HistoryPlan& plan, DigestScope scope, migrate::Digest& digest,
    const StoredIds* known = nullptr, bool ranked = true);

}  // namespace brindle::move
