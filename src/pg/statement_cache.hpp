// Names of server-side prepared statements, by statement text and parameter types.
#pragma once

#include <brindle/pg.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brindle::pg::detail {

// The key one statement is known by: its text and its parameters' types.
// Statement texts hold no NUL, so the key is unambiguous.
void statement_key(std::string& key, std::string_view sql, Params params);

class StatementCache {
 public:
  // Beyond this many, statements are sent unprepared.
  static constexpr std::size_t capacity = 256;

  // The name `sql` with these parameter types is prepared under, or nullptr.
  const std::string* find(std::string_view sql, Params params);
  // The key of the last find(), for add().
  const std::string& last_key() const noexcept { return key_; }

  bool full() const noexcept { return names_.size() >= capacity; }
  std::string next_name() { return "brindle_" + std::to_string(++made_); }
  void add(std::string key, std::string name) { names_.emplace(std::move(key), std::move(name)); }
  // Forgets every statement (the server's are gone, or going).
  void clear() noexcept { names_.clear(); }

 private:
  std::string key_;  // reused, so that a hit allocates nothing
  std::unordered_map<std::string, std::string> names_;
  std::uint64_t made_ = 0;
};

}  // namespace brindle::pg::detail
