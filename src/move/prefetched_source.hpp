// A source client that reads ahead. The first time the library asks for the
// user's row, it sends in the same round trip every other read the library's
// migration will send to the source for that user (the catalogue's read of
// the networks, of the rows under each network copied, and of the user's
// network-less rows, with the parameters the library binds), and answers
// those reads from what came back when the statement and its parameters
// are exactly the planned ones. Each answer is given once; anything else goes
// to the inner client as it comes, and so does a read whose answer was not
// kept.
//
// Sound where every read sees one snapshot and this session writes nothing
// in between: inside the move's REPEATABLE READ transaction, whose source
// session writes nothing before the user's deletion. A write through this
// client drops whatever it still holds. Batches pass through whole.
#pragma once

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::move {

// What the library's migration reads from the source for one user.
struct LibraryReads {
  std::string username;
  std::vector<std::int32_t> networks;  // the source ids of the networks copied, in the order copied
  bool network_less = true;            // the forward migration also reads the network-less rows
};

// The reads of the forward migration of `username`, whose inventory is
// `inventory`, or of the reverse one when that keeps a network.
LibraryReads library_reads(std::string_view username, const migrate::Inventory& inventory);

class PrefetchedSource final : public pg::Client {
 public:
  // Row data kept at most: answers beyond it (in the library's order) are
  // dropped as they arrive, and those reads go to the server when asked.
  static constexpr std::size_t default_bound = 64 * 1024 * 1024;

  PrefetchedSource(pg::Client& inner, LibraryReads reads, std::size_t bound = default_bound);
  PrefetchedSource(const PrefetchedSource&) = delete;  // the planned parameters view reads_
  PrefetchedSource& operator=(const PrefetchedSource&) = delete;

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
    std::string_view sql;
    std::array<pg::Param, 1> params;
    std::optional<std::expected<pg::Result, pg::Error>> answer;
  };

  asio::awaitable<void> read_ahead();
  Read* planned(pg::Operation op, std::string_view sql, pg::Params params) noexcept;
  void drop() noexcept;

  pg::Client& inner_;
  LibraryReads reads_;
  std::size_t bound_;
  std::vector<Read> planned_;  // in the order the library sends them
  bool started_ = false;
  Counts counts_;
};

}  // namespace brindle::move
