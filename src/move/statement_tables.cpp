#include "statement_tables.hpp"

#include "batched_inserts.hpp"

#include "migrate/tables.hpp"

namespace brindle::move {

namespace tables = migrate::tables;

std::string_view catalogue_table(std::string_view sql) noexcept {
  if (sql.empty()) return {};
  for (const tables::Table* t : tables::all)
    if (sql == t->read_sql || sql == t->insert_sql || sql == batched_insert_sql(*t)) return t->name;
  if (sql == tables::remove_user_sql) return tables::user.name;
  return {};
}

std::string_view failed_table(const pg::Error& e, std::string_view sent) noexcept {
  // A pipelined failure surfaces at a later call, or when the pipeline ends.
  if (e.fields().statement_position != 0) return catalogue_table(e.fields().statement);
  return catalogue_table(sent);
}

}  // namespace brindle::move
