// One user's move as its progress events count it: per table it moves, the
// rows its inventory counted and the rows the target has acknowledged so
// far, each acknowledgement told to the caller's ProgressHandler. An insert queued in a pipeline counts once
// the target has answered it: when a later statement that waits returns, or the pipeline ends; rows carried
// by COPY count as they go into the target's stream.
#pragma once

#include "migrate/carried_tables.hpp"
#include "migrate/tables.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brindle::move {

class MoveCounts {
 public:
  struct Table {
    std::string_view
        name;  // as the inventory names it: "Channel", "WebPushSubscription (no network)", "Message"
    std::int64_t total = 0;   // what the inventory counted
    std::int64_t done = 0;    // acknowledged by the target
    std::int64_t queued = 0;  // sent in a pipeline, not answered yet
  };

  explicit MoveCounts(std::string username, ProgressHandler progress = {});

  // The inventory's counts of what the move carries.
  void planned(const migrate::Digest& moves);
  bool is_planned() const noexcept { return planned_; }

  // A statement sent to the target returned successfully; `queued`: it was
  // only queued in a pipeline. One that waited was answered after
  // everything queued before it; one answered from what was sent ahead of
  // it (`ahead`) says nothing of what was queued since.
  void sent(std::string_view sql, bool queued, bool ahead = false);
  // Everything queued in the target's pipeline was answered without a failure.
  void answered();
  // `rows` of a carried table went into the target's COPY.
  void streamed(std::string_view table, std::uint64_t rows);

  const std::string& username() const noexcept { return username_; }
  std::span<const Table> tables() const noexcept { return tables_; }
  std::int64_t done() const noexcept;
  std::int64_t total() const noexcept;

 private:
  static constexpr std::size_t table_count = migrate::tables::all.size() + migrate::carried::tables.size();

  void acknowledged(Table& t, std::int64_t rows);

  std::string username_;
  ProgressHandler progress_;
  std::array<Table, table_count> tables_;
  bool planned_ = false;
};

}  // namespace brindle::move
