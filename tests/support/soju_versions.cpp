/*
 * Rewrites a current soju database in place so that tests can meet the layouts older installations
 * have. One function strips later schema changes, newest first; the other keeps the version and
 * only moves columns to where upgrades would have put them. Both expect the version 20 layout as
 * their starting point, since they name its columns directly.
 */
#include "support/soju_versions.hpp"

#include <stdexcept>
#include <string>

namespace brindle::test {

void take_soju_schema_back_to(Cluster& c, std::string_view db, int version) {
  // The steps below fall through rather than exclude each other: version 17 runs those for 19, 18
  // and 17, losing last_ip, "DeviceCertificate" and blocked, and keeps the indexes.
  if (version < 13 || version > 20) throw std::invalid_argument("soju schema versions 13..20");
  // Migration N took the schema from version N to N+1.
  if (version <= 19) c.exec(db, R"(ALTER TABLE "DeviceCertificate" DROP COLUMN last_ip)");
  if (version <= 18) c.exec(db, R"(DROP TABLE "DeviceCertificate")");
  if (version <= 17) c.exec(db, R"(ALTER TABLE "MessageTarget" DROP COLUMN blocked)");
  if (version <= 16)
    c.exec(db, R"(DROP INDEX "Network_user_index", "Channel_network_index", "DeliveryReceipt_network_index",
                  "ReadReceipt_network_index", "WebPushSubscription_user_index",
                  "WebPushSubscription_network_index", "MessageTarget_network_index",
                  "Message_target_index")");
  if (version <= 15) c.exec(db, R"(ALTER TABLE "MessageTarget" DROP COLUMN pinned, DROP COLUMN muted)");
  if (version <= 14) c.exec(db, R"(ALTER TABLE "User" DROP COLUMN max_networks)");
  // The tables go first because the generated text_search column depends on the configuration,
  // which in turn depends on the dictionary.
  if (version <= 13)
    c.exec(db, R"(DROP TABLE "Message", "MessageTarget";
                  DROP TEXT SEARCH CONFIGURATION "search_simple";
                  DROP TEXT SEARCH DICTIONARY "search_simple_dictionary")");
  c.exec(db, R"(UPDATE "Config" SET version = $1::int4)", {std::to_string(version)});
}

void reorder_as_migrated_up(Cluster& c, std::string_view db) {
  // PostgreSQL adds a new column at the end of its table, so each one is renamed aside, added
  // again under its own name, filled and then dropped. The copy must come before the drop or the
  // values are lost.
  c.exec(db, R"(
    ALTER TABLE "User" RENAME COLUMN max_networks TO old_max_networks;
    ALTER TABLE "User" ADD COLUMN max_networks INTEGER NOT NULL DEFAULT -1;
    UPDATE "User" SET max_networks = old_max_networks;
    ALTER TABLE "User" DROP COLUMN old_max_networks;
    ALTER TABLE "MessageTarget" RENAME COLUMN pinned TO old_pinned;
    ALTER TABLE "MessageTarget" RENAME COLUMN muted TO old_muted;
    ALTER TABLE "MessageTarget" RENAME COLUMN blocked TO old_blocked;
    ALTER TABLE "MessageTarget" ADD COLUMN pinned BOOLEAN NOT NULL DEFAULT FALSE,
                                ADD COLUMN muted BOOLEAN NOT NULL DEFAULT FALSE;
    ALTER TABLE "MessageTarget" ADD COLUMN blocked BOOLEAN NOT NULL DEFAULT FALSE;
    UPDATE "MessageTarget" SET pinned = old_pinned, muted = old_muted, blocked = old_blocked;
    ALTER TABLE "MessageTarget" DROP COLUMN old_pinned, DROP COLUMN old_muted, DROP COLUMN old_blocked;
    ALTER TABLE "DeviceCertificate" RENAME COLUMN last_ip TO old_last_ip;
    ALTER TABLE "DeviceCertificate" ADD COLUMN last_ip TEXT NOT NULL DEFAULT '';
    UPDATE "DeviceCertificate" SET last_ip = old_last_ip;
    ALTER TABLE "DeviceCertificate" DROP COLUMN old_last_ip)");
}

}  // namespace brindle::test
