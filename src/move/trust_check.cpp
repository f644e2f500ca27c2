/*
 * Finds code in the database owned by neither the connected role nor a superuser, and turns it
 * into a refusal. The query's rows are decoded into pairs of object and owner, the pairs are
 * written into one connection error, and the last function recognises that error later by its kind
 * and context. The column names `object` and `owner` tie the query to the decoder, so a change to
 * one needs the same change in the other.
 */
#include "trust_check.hpp"

#include <brindle/move.hpp>

#include <algorithm>

namespace brindle::move {

// Casts have no owner or schema of their own: a cast counts by its function.
const std::string_view untrusted_objects_sql =
    "WITH trusted AS (SELECT r.oid FROM pg_catalog.pg_roles r "
    "WHERE r.rolsuper OR r.rolname OPERATOR(pg_catalog.=) CURRENT_USER), "
    "code AS ("
    "SELECT 'pg_catalog.pg_proc'::pg_catalog.regclass AS classid, p.oid AS objid, p.proowner AS owner, "
    "p.pronamespace AS ns FROM pg_catalog.pg_proc p "
    "UNION ALL SELECT 'pg_catalog.pg_operator'::pg_catalog.regclass, o.oid, o.oprowner, o.oprnamespace "
    "FROM pg_catalog.pg_operator o "
    "UNION ALL SELECT 'pg_catalog.pg_cast'::pg_catalog.regclass, c.oid, p.proowner, p.pronamespace "
    "FROM pg_catalog.pg_cast c JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) c.castfunc) "
    "SELECT i.type OPERATOR(pg_catalog.||) ' ' OPERATOR(pg_catalog.||) i.identity AS object, "
    "pg_catalog.pg_get_userbyid(x.owner)::pg_catalog.text AS owner "
    "FROM code x JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) x.ns "
    "CROSS JOIN LATERAL pg_catalog.pg_identify_object(x.classid, x.objid, 0) i "
    "WHERE n.nspname OPERATOR(pg_catalog.<>) ALL (ARRAY['pg_catalog', "
    "'information_schema']::pg_catalog.name[]) "
    "AND NOT EXISTS (SELECT FROM trusted t WHERE t.oid OPERATOR(pg_catalog.=) x.owner) "
    "ORDER BY 2, 1";

namespace {

// Enough to act on; the rest is counted.
constexpr std::size_t most_named = 10;

// Where the refusal comes from, as the server's errors say where theirs arose:
// how a caller tells it from other connection errors.
constexpr std::string_view refusal_context = "the session's check of the database's objects";

}  // namespace

// Rows keep the query's order, by owner and then object. The first column that fails to decode
// ends the call with its error instead of a partial list, which could pass for a complete one.
std::expected<std::vector<UntrustedObject>, pg::Error> untrusted_objects(const pg::Result& rows) {
  std::vector<UntrustedObject> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const pg::Row row = rows[i];
    auto object = row.get<std::string>("object");
    if (!object) return std::unexpected(std::move(object.error()));
    auto owner = row.get<std::string>("owner");
    if (!owner) return std::unexpected(std::move(owner.error()));
    out.push_back({std::move(*object), std::move(*owner)});
  }
  return out;
}

// An empty list still gives a refusal, with nothing after the colon, so whether to refuse at all
// is decided before this is called.
pg::Error untrusted_objects_error(const std::vector<UntrustedObject>& objects) {
  std::string listed;
  for (std::size_t i = 0; i < std::min(objects.size(), most_named); ++i)
    listed += (i == 0 ? "" : ", ") + objects[i].object + " owned by " + objects[i].owner;
  // With 12 objects, the loop names ten and this adds ", and 2 more"; with ten or fewer, nothing
  // is added.
  if (objects.size() > most_named) listed += ", and " + std::to_string(objects.size() - most_named) + " more";
  pg::ErrorFields f;
  f.message =
      "refusing this session: the database holds code that neither the connected role nor a superuser "
      "owns, which would run with this session's privileges: " +
      listed;
  f.hint = "connect as that owner, or have them removed";
  // The mark refused_untrusted_objects compares against; without it, this would look like any
  // other connection error.
  f.context = refusal_context;
  return pg::Error(pg::ErrorKind::connection, std::move(f));
}

bool refused_untrusted_objects(const pg::Error& e) noexcept {
  return e.kind() == pg::ErrorKind::connection && e.fields().context == refusal_context;
}

}  // namespace brindle::move
