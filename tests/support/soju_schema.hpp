// DDL of a soju-like database for the tests.
#pragma once

#include <string_view>

namespace brindle::test {

// The six tables a migration moves, and the enumerated type sasl_mechanism.
// Columns stand in a different order from the library's statements, so a
// read by position instead of by name shows up; otherwise the tables are
// soju's (soju_full_schema_test.cpp checks it).
std::string_view soju_schema_sql();

// Tables a real database has and the library does not move; each hangs off
// "User" or "Network" with ON DELETE CASCADE. Needs soju_schema_sql() first.
std::string_view soju_extra_tables_sql();

// What a fresh soju database holds, exactly (scripts/soju-schema.sql, compiled
// in): every table in soju's own column order, the six moved by the library,
// "User".created_at and downstream_interacted_at, "DeviceCertificate",
// "MessageTarget", "Message" with its generated text_search column (text
// search configuration search_simple), "WebPushConfig", and "Config" holding
// schema version 20; every index soju creates.
std::string_view soju_full_schema_sql();

}  // namespace brindle::test
