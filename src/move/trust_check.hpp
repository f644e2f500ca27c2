// The check every session makes before anything else: that the database
// holds no code another role could have planted to run with this session's
// privileges.
//
// A function, procedure, aggregate, operator or cast outside pg_catalog and
// information_schema runs as whoever calls it, whether it is reached through
// the search path (an owner's public.=(varchar, text) is preferred over the
// built-in operator for `username = $1`), a trigger, a default, a check
// constraint or a generated column. Such objects are acceptable only when the
// connected role or a superuser owns them: a soju database holds none, and
// extensions a superuser installed are owned by one.
#pragma once

#include <brindle/pg.hpp>

#include <expected>
#include <string>
#include <vector>

namespace brindle::move {

// Code owned by a role that is neither the connected one nor a superuser.
struct UntrustedObject {
  std::string object;  // as the server describes it: "operator public.=(character varying,text)"
  std::string owner;
};

// The one catalog query finding every such object; its functions, operators
// and types are all named in pg_catalog, so it runs nothing of the database's.
extern const std::string_view untrusted_objects_sql;

// The objects in the query's result.
std::expected<std::vector<UntrustedObject>, pg::Error> untrusted_objects(const pg::Result& rows);

// The refusal naming the objects and their owners, with what can be done
// about them in the database (refused_untrusted_objects tells it apart).
pg::Error untrusted_objects_error(const std::vector<UntrustedObject>& objects);

}  // namespace brindle::move
