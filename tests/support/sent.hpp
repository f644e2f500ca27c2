// One statement as a client received it, with its parameters copied: what
// the fake and the decorating client record.
#pragma once

#include <brindle/pg.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

struct Sent {
  std::string side;  // which client ("source", "target", ...)
  pg::Operation op;
  std::string sql;
  std::vector<pg::Oid> types;
  std::vector<std::optional<std::string>> params;  // raw binary values; nullopt is NULL

  std::optional<std::int32_t> int_param(std::size_t i) const;
  bool is_read() const { return sql.starts_with("SELECT"); }
  bool is_insert() const { return sql.starts_with("INSERT"); }
};

using Log = std::vector<Sent>;

Sent capture(std::string side, pg::Operation op, std::string_view sql, pg::Params params);

}  // namespace brindle::test
