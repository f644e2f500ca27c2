// What a complete move carries around the library's migration: the user's
// own timestamps, device certificates and message history (migrate/
// carried_tables.hpp), streamed COPY to COPY inside the move's
// transaction. message_ids.hpp rewrites soju's message ids once they are
// carried.
#pragma once

#include "read_batch.hpp"
#include "transaction.hpp"

#include "migrate/carried_tables.hpp"
#include "migrate/digest.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::move {

using migrate::DigestScope;
using migrate::Inventory;
using migrate::TableDigest;

// How the digests hash a row: the md5 of its text form, which any server
// computes alike, or the server's typed record hash, which is cheaper and
// used when both servers are shown to compute it alike.
using migrate::RowHash;

// What both databases have of the carried tables and columns.
struct HistoryPlan {
  std::vector<const migrate::carried::Table*> tables;  // carried, in carrying order
  // Per carried table, the columns both databases have, in the catalogue's order.
  std::vector<std::vector<const migrate::carried::Column*>> columns;
  std::vector<const migrate::carried::Column*> user_columns;  // "User" columns carried
  // What one side lacks.
  struct Missing {
    std::string table;   // quoted, e.g. "\"Message\""
    std::string column;  // empty for a whole table
    std::string why;     // e.g. "not in the target"
  };
  std::vector<Missing> not_carried;
  // Columns of carried tables the source lacks, left to the target's
  // default: "\"MessageTarget\".pinned".
  std::vector<std::string> filled;
  // The source's values of user_columns, read before the library runs (NULL
  // is nullopt), as the server sent them.
  std::vector<std::optional<std::string>> user_values;
  RowHash row_hash = RowHash::text;  // the same on both sides

  bool carries(const migrate::carried::Table& t) const noexcept;
  // The carried tables as the catalogue names them: the inventory is read
  // with these left out of the rows left behind, since add_history counts them.
  std::vector<std::string_view> table_names() const;
};

// `skip_history` leaves the message history out of the plan.
// `in_transaction`: both clients' statements run inside a transaction. One
// round trip.
asio::awaitable<std::expected<HistoryPlan, SideError>> plan_history(pg::Client& source, pg::Client& target,
                                                                    bool skip_history, bool in_transaction);

// The same plan with its reads sent in batches beside others: each side's
// reads are added to its batch, and the plan is made from the answers once
// both were sent (one batch named twice: read once, for both sides).
struct HistoryReads {
  std::size_t columns = 0, support = 0, probe = 0;  // positions in the batch
};
HistoryReads add_history_reads(ReadBatch& batch);
std::expected<HistoryPlan, SideError> history_plan_of(ReadBatch& source, const HistoryReads& source_reads,
                                                      ReadBatch& target, const HistoryReads& target_reads,
                                                      bool skip_history);

// Per carried table (and "User" column) of the plan: rows and an
// order-independent sum, as digest.hpp computes them for the library's
// tables. Ids are left out; a message is tied to its target's name, the
// network's position and its rank among its target's messages by id, so
// the order of messages is compared too.
// `counted`: rows counted, sums left empty. One batch, one round trip.
asio::awaitable<std::expected<std::vector<TableDigest>, pg::Error>> read_history_digest(
    pg::Client& client, const HistoryPlan& plan, DigestScope scope, bool counted = false);

// Adds the carried tables' counts and digests to an inventory read from
// the same snapshot: what the user holds to `everything`, what this move
// carries to `moves` (`counted`: counts only, as the inventory's own).
// The inventory was read without the plan's table_names() among the rows
// left behind. With `values`, the source's values of its "User" columns are
// read into it in the same round trip.
// `beside`: other reads of the source, sent in the same batch after these.
asio::awaitable<std::expected<void, pg::Error>> add_history(pg::Client& source, const HistoryPlan& plan,
                                                            Inventory& inventory,
                                                            HistoryPlan* values = nullptr,
                                                            bool counted = false,
                                                            ReadBatch* beside = nullptr);

// The values of soju's message id columns under a user's networks, as a
// database stores them, with those networks (ascending id).
struct StoredIds {
  struct Value {
    std::size_t column = 0;  // index into migrate::carried::message_id_columns
    std::int32_t row = 0;    // the row's id
    std::string value;
  };
  std::vector<std::int32_t> networks;
  std::vector<Value> values;
};

// What carrying did, and the maps the id rewriting needs.
struct Carried {
  std::map<std::string_view, std::uint64_t> rows;        // per carried table
  std::map<std::int32_t, std::int32_t> networks;         // source id -> target id
  std::map<std::int32_t, std::int32_t> message_targets;  // source id -> target id
  bool messages = false;                                 // "Message" rows were carried
  std::vector<struct MessageIdRewrite> rewrites;         // written once the library copied its rows
  StoredIds ids_after;  // what the target's id columns store once they are written
};

// Told of the rows of a carried table ("Message") as they go into the
// target's COPY, for the progress line.
using RowsStreamed = std::function<void(std::string_view table, std::uint64_t rows)>;

// The user's id and its networks' ids (ascending, comma-separated) in the
// target, as carry_history reads them.
asio::awaitable<std::expected<pg::Result, pg::Error>> read_target_ids(pg::Client& target,
                                                                      std::string_view username);

// Carries the plan's rows of `username` under `source_networks` (ascending
// source ids; the library inserted them in this order, so they match the
// target's networks of the user in ascending id). Both connections must be
// inside a transaction. With `counted`, the digest of what moves read in the
// same snapshot, the tables it counts no rows of are not copied. The
// target's reads go through `target_reads` when given (the target otherwise).
asio::awaitable<std::expected<Carried, SideError>> carry_history(
    pg::Connection& source, pg::Connection& target, const HistoryPlan& plan, std::string_view username,
    std::span<const std::int32_t> source_networks, const migrate::Digest* counted,
    const RowsStreamed& streamed = {}, pg::Client* target_reads = nullptr);

// Whether any table of the plan holds rows to carry, as `counted` (the
// inventory's digest of what moves) says.
bool carries_rows(const HistoryPlan& plan, const migrate::Digest& counted) noexcept;

// The user's messages deleted from the source in one pass over the pages
// holding them, inside the move's transaction, right before the library's
// deletion of the user. soju's cascade deletes them with one statement per
// message target, each over every page holding that target's messages: where
// targets share pages (as messages arriving together do) each page is
// written again per target, and past each checkpoint its full image goes to
// the WAL again. After this pass the cascade finds them gone and writes
// nothing more. Worth its round trip only for a large history:
// deletes_messages_first says when, from what the user holds (`everything`).
bool deletes_messages_first(const HistoryPlan& plan, const migrate::Digest& everything) noexcept;
asio::awaitable<std::expected<void, pg::Error>> delete_messages(pg::Client& source,
                                                                std::string_view username);

// One message id to rewrite in the target's copy of a receipt or channel.
struct MessageIdRewrite {
  std::size_t column = 0;  // index into migrate::carried::message_id_columns
  std::int32_t row = 0;    // the target row's id
  std::string value;
};

}  // namespace brindle::move
