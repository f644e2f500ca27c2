/*
 * Copies a statement and its parameters into a record that owns its data, and reads int4 values
 * back from it.
 */
#include "support/sent.hpp"

namespace brindle::test {

std::optional<std::int32_t> Sent::int_param(std::size_t i) const {
  // A binary int4 is four bytes long; other lengths give nullopt.
  if (i >= params.size() || !params[i] || params[i]->size() != 4) return std::nullopt;
  auto v = pg::Codec<std::int32_t>::decode(pg::oid::int4, *params[i]);
  return v ? std::optional(*v) : std::nullopt;
}

Sent capture(std::string side, pg::Operation op, std::string_view sql, pg::Params params) {
  Sent s{std::move(side), op, std::string(sql), {}, {}};
  for (const pg::Param& p : params) {
    s.types.push_back(p.type());
    // Keeps NULL apart from a zero-length value.
    if (p.is_null())
      s.params.emplace_back(std::nullopt);
    else
      s.params.emplace_back(std::string(p.data(), static_cast<std::size_t>(p.length())));
  }
  return s;
}

}  // namespace brindle::test
