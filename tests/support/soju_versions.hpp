// soju's database at older schema versions, derived from the current one by
// undoing soju's migrations: version N holds what migrations 1..N-1 made.
#pragma once

#include "support/cluster.hpp"

#include <string_view>

namespace brindle::test {

// Undoes soju's migrations down to schema `version` (13..20) in `db`, which
// holds soju_full_schema_sql() and possibly rows: the columns and tables later
// migrations added are dropped with their values, "Config".version set.
void take_soju_schema_back_to(Cluster& cluster, std::string_view db, int version);

// Makes `db` (at version 20) look migrated up from an old version, as
// ALTER TABLE ... ADD COLUMN leaves it: the migrated columns at the end of
// their tables, in migration order, and "DeviceCertificate".last_ip with
// DEFAULT ''. Values are kept.
void reorder_as_migrated_up(Cluster& cluster, std::string_view db);

}  // namespace brindle::test
