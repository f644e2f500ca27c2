// One user's move as the progress line counts it, from the move's progress
// events: per table it moves, the rows its inventory counted and the rows
// the target has acknowledged so far.
#pragma once

#include <brindle/move.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

class MoveCounts {
 public:
  struct Table {
    std::string_view
        name;  // as the inventory names it: "Channel", "WebPushSubscription (no network)", "Message"
    std::int64_t total = 0;  // what the inventory counted
    std::int64_t done = 0;   // acknowledged by the target
  };

  explicit MoveCounts(std::string username);

  // A progress event of the move (planned totals, rows acknowledged).
  void on(const move::ProgressEvent& event);
  // The same, said directly.
  void planned(const move::Digest& moves);
  void acknowledged(std::string_view table, std::int64_t rows);

  bool is_planned() const noexcept { return planned_; }
  // The phase the move said last, once it said one.
  std::optional<move::ProgressEvent::Phase> phase() const noexcept { return phase_; }
  const std::string& username() const noexcept { return username_; }
  std::span<const Table> tables() const noexcept { return tables_; }
  std::int64_t done() const noexcept;
  std::int64_t total() const noexcept;

 private:
  std::string username_;
  std::vector<Table> tables_;
  bool planned_ = false;
  std::optional<move::ProgressEvent::Phase> phase_;
};

}  // namespace brindle::cli
