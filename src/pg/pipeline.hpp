// The state of pipelined sending on one connection: the statements queued
// and not yet answered, in order, and the first failure among them.
#pragma once

#include <brindle/pg.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace brindle::pg::detail {

class Pipeline {
 public:
  // What one answer in libpq's queue belongs to.
  struct Pending {
    enum class Kind : std::uint8_t { statement, parse, sync } kind;
    std::uint32_t text;      // index into texts(), for naming a failed statement
    std::uint64_t position;  // the statement's number since the pipeline began, from 1
    std::int32_t slot = -1;  // where a result somebody waits for goes, or -1
    bool answered = false;   // a result arrived (the terminating NULL is still to come)
  };

  explicit Pipeline(bool sticky, PipelineOptions options) : sticky_(sticky), options_(options) {}

  // True in a pipeline a caller began: the first failure fails every later
  // call. False in the short-lived pipeline of one batch of reads.
  bool sticky() const noexcept { return sticky_; }
  const PipelineOptions& options() const noexcept { return options_; }

  std::deque<Pending>& pending() noexcept { return pending_; }
  const std::optional<Error>& failure() const noexcept { return failure_; }
  void fail(Error e) {
    if (!failure_) failure_ = std::move(e);
  }

  // The index of `sql` among the texts sent so far; consecutive repeats are free.
  std::uint32_t text_index(std::string_view sql);
  const std::string& text(std::uint32_t index) const { return texts_[index]; }
  std::uint64_t next_position() noexcept { return ++positions_; }

  // The unnamed statement's key (text and parameter types), when one is parsed.
  std::string& unnamed_key() noexcept { return unnamed_; }
  std::string& scratch_key() noexcept { return scratch_; }

  // Bytes queued since libpq's output buffer was last found empty.
  std::size_t unflushed = 0;
  // Results for the caller waiting now, by slot.
  std::vector<std::optional<std::expected<Result, Error>>> slots;

 private:
  bool sticky_;
  PipelineOptions options_;
  std::deque<Pending> pending_;
  std::optional<Error> failure_;
  std::vector<std::string> texts_;
  std::uint64_t positions_ = 0;
  std::string unnamed_;
  std::string scratch_;
};

}  // namespace brindle::pg::detail
