/*
 * Finds a prepared statement's name by a byte key, which last_key() keeps for add() after a miss.
 */
#include "pg/statement_cache.hpp"

namespace brindle::pg::detail {

void statement_key(std::string& key, std::string_view sql, Params params) {
  key.assign(sql);
  key.push_back('\0');
  for (const Param& p : params) {
    const Oid type = p.type();
    // Each type adds its raw Oid: 9 bytes of text and two parameters make 9 + 1 + 8 = 18.
    key.append(reinterpret_cast<const char*>(&type), sizeof type);
  }
}

const std::string* StatementCache::find(std::string_view sql, Params params) {
  statement_key(key_, sql, params);
  const auto it = names_.find(key_);
  return it != names_.end() ? &it->second : nullptr;
}

}  // namespace brindle::pg::detail
