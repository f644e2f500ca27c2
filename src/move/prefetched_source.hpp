// A client that reads ahead. It holds a plan: reads a call will send to
// its inner client, in the order it sends them. When the first of them
// arrives (alone or first in a batch), all of them are sent in that one
// round trip, and each planned read is answered from what came back when its
// statement and parameters are exactly the planned ones. Each answer is
// given once; anything else goes to the inner client as it comes, and so
// does a read whose answer was not kept.
//
// Three plans (and any reads a call is learned to send first, see
// first_reads): the library's migration (the catalogue's read of the user, of
// its networks, of the rows under each network copied and of the user's
// network-less rows, with the parameters the library binds); the
// inventory's first reads (what read_inventory, read_digest and
// find_left_behind send before they have read anything, learned by running
// them against a client that records and refuses); and, learned the same
// way, the first reads of a digest a move compares, on either side
// (converge.cpp).
//
// The plan can also be sent beside the calls (read_beside): a call answered
// before goes on meanwhile, and any other waits until the plan is read, so
// that a caller can work with the reads it has while the rest is read.
//
// Sound where the planned reads need none of each other's answers and the
// session writes nothing in between: inside the move's REPEATABLE READ
// transaction, whose source session writes nothing before the user's
// deletion, every read sees one snapshot; a digest's reads are sent one
// after another with no write between them anyway. A write through this
// client drops whatever it still holds.
#pragma once

#include "migrate/digest.hpp"

#include <brindle/asio.hpp>
#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::move {

// One read of a plan, its text and parameters copied.
struct PlannedRead {
  pg::Operation op = pg::Operation::query;
  std::string sql;
  std::vector<pg::Oid> types;
  std::vector<std::optional<std::string>> values;  // each parameter's bytes; NULL as nullopt

  static PlannedRead of(pg::Operation op, std::string_view sql, pg::Params params);
  // Whether `sql` with `params` is this read, byte for byte.
  bool is(std::string_view sql, pg::Params params) const noexcept;
  // The parameters again, viewing `values`.
  std::vector<pg::Param> params() const;
};

// The source reads of the forward migration of `username`, whose inventory
// is `inventory`, or of the reverse one when that keeps a network.
std::vector<PlannedRead> library_reads(std::string_view username, const migrate::Inventory& inventory);

// The library's first two of them, which need nothing but the username: the
// user and its networks.
std::vector<PlannedRead> library_start_reads(std::string_view username);

// The reads `calls` sends before it has read anything, learned by running it
// against a client that records and refuses: each call it makes stops at its
// first read, so a plan of independent reads is one call each.
asio::awaitable<std::vector<PlannedRead>> first_reads(
    const std::function<asio::awaitable<void>(pg::Client&)>& calls);

// A read and the answer it got.
struct AnsweredRead {
  PlannedRead read;
  std::expected<pg::Result, pg::Error> answer;
};

// The inventory's read of the catalogue's foreign keys, which the rows left
// behind of `username` are counted along: it needs nothing of the user, so
// it can be read before the inventory.
asio::awaitable<PlannedRead> left_behind_keys_read(std::string_view username);

// The reads the inventory of `username` sends before it has read anything:
// the user and its networks, the digest of all its rows, the catalogue's
// foreign keys for the rows left behind; the digests in `form`, as the
// inventory is read. With `keys`, that read answered (successfully), its
// counts of the rows left behind instead of it, but for the tables named in
// `counted_elsewhere` (as the inventory is read with them).
asio::awaitable<std::vector<PlannedRead>> inventory_reads(
    std::string_view username, migrate::DigestForm form, const AnsweredRead* keys = nullptr,
    std::span<const std::string_view> counted_elsewhere = {});

class PrefetchedSource final : public pg::Client {
 public:
  // Row data kept at most: answers beyond it (in the plan's order) are
  // dropped as they arrive, and those reads go to the server when asked.
  static constexpr std::size_t default_bound = 64 * 1024 * 1024;

  // When the plan is sent: with the first of its reads (the default), or
  // after the statements of whatever read comes through first, in its round
  // trip (a read the caller sends anyway before the planned ones).
  enum class Start { with_first_planned, with_first_read };

  PrefetchedSource(pg::Client& inner, std::vector<PlannedRead> plan, std::size_t bound = default_bound,
                   Start start = Start::with_first_planned);

  // A read answered before: given its answer once when asked, as a kept
  // one, and not read ahead.
  void answered(AnsweredRead read);

  // The plan is sent by read_ahead_now(), on `via` (the session `inner`
  // reaches, which the caller holds for it meanwhile), while calls come
  // through this client: until it has been read, a call that was not
  // answered before waits for it.
  void read_beside(pg::Client& via, const asio::any_io_executor& executor);

  // Sends the plan now, unless it was sent; false when one of its reads
  // failed (in a transaction, the server refused what came after it).
  asio::awaitable<bool> read_ahead_now();
  // Until the plan sent beside the calls has been read.
  asio::awaitable<void> settled();

  // The kept answer to `read` when no call asked for it, taken.
  std::optional<AnsweredRead> unasked(const PlannedRead& read);

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override;
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> send_batch(
      std::span<const pg::Statement> statements) override;

  // What reading ahead did.
  struct Counts {
    std::size_t planned = 0;     // reads sent ahead in the one batch
    std::size_t kept = 0;        // answers kept from it
    std::size_t answered = 0;    // reads answered from them
    std::size_t kept_bytes = 0;  // row data of the kept answers
    bool bounded = false;        // answers were dropped at the bound
  };
  const Counts& counts() const noexcept { return counts_; }

 private:
  struct Read {
    PlannedRead read;
    std::optional<std::expected<pg::Result, pg::Error>> answer;
  };

  // Sends `first` and then the plan in one batch, keeping the plan's
  // answers (none when one of `first` failed); returns the answers to `first`.
  asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> read_ahead(
      std::span<const pg::Statement> first = {});
  // The kept answer to `sql` with `params`, taken; none when there is none.
  std::optional<std::expected<pg::Result, pg::Error>> take(pg::Operation op, std::string_view sql,
                                                           pg::Params params) noexcept;
  bool starts(std::string_view sql, pg::Params params) const noexcept;
  bool rides_along() const noexcept;
  void drop() noexcept;

  pg::Client& inner_;
  pg::Client* via_ = nullptr;               // where the plan is sent, when not inner_
  std::optional<asio::steady_timer> read_;  // woken when the plan sent beside has been read
  bool beside_ = false;                     // the plan is still to be read beside the calls
  std::size_t bound_;
  std::vector<Read> planned_;  // in the order they are sent
  Start start_;
  std::vector<Read> given_;  // answered before
  bool started_ = false;
  Counts counts_;
};

}  // namespace brindle::move
