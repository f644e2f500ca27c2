/*
 * Holds the DDL for a smaller soju-like database as two scripts that a test runs in order. The
 * first creates the enumerated type and the tables for users, networks and what hangs off them;
 * the second adds message history and device certificates, whose foreign keys point into the
 * first. Both use plain CREATE statements, so running either twice in one database fails. The
 * returned views point at string literals and stay valid for the whole run.
 */
#include "support/soju_schema.hpp"

namespace brindle::test {

std::string_view soju_schema_sql() {
  // The statements stand in dependency order: the enum and "User" before "Network", and "Network"
  // before the tables that refer to it. NULLs count as distinct in a UNIQUE constraint, so one
  // user may have several unnamed networks, and two subscriptions without a network may share an
  // endpoint.
  return R"sql(
CREATE TYPE sasl_mechanism AS ENUM ('PLAIN', 'EXTERNAL');

CREATE TABLE "User" (
  id SERIAL PRIMARY KEY,
  created_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT now(),
  max_networks INTEGER NOT NULL DEFAULT -1,
  realname VARCHAR(255),
  username VARCHAR(255) NOT NULL UNIQUE,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  password VARCHAR(255),
  downstream_interacted_at TIMESTAMP WITH TIME ZONE,
  nick VARCHAR(255),
  admin BOOLEAN NOT NULL DEFAULT FALSE
);

CREATE TABLE "Network" (
  id SERIAL PRIMARY KEY,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  sasl_external_key BYTEA,
  addr VARCHAR(255) NOT NULL,
  "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,
  pass VARCHAR(255),
  sasl_mechanism sasl_mechanism,
  nick VARCHAR(255),
  realname VARCHAR(255),
  name VARCHAR(255),
  sasl_plain_password VARCHAR(255),
  connect_commands VARCHAR(1023),
  username VARCHAR(255),
  auto_away BOOLEAN NOT NULL DEFAULT TRUE,
  sasl_external_cert BYTEA,
  certfp TEXT,
  sasl_plain_username VARCHAR(255),
  UNIQUE("user", addr, nick),
  UNIQUE("user", name)
);

CREATE TABLE "Channel" (
  id SERIAL PRIMARY KEY,
  detach_on INTEGER NOT NULL DEFAULT 0,
  key VARCHAR(255),
  name VARCHAR(255) NOT NULL,
  relay_detached INTEGER NOT NULL DEFAULT 0,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  detached_internal_msgid VARCHAR(255),
  reattach_on INTEGER NOT NULL DEFAULT 0,
  detached BOOLEAN NOT NULL DEFAULT FALSE,
  detach_after INTEGER NOT NULL DEFAULT 0,
  UNIQUE(network, name)
);

CREATE TABLE "ReadReceipt" (
  id SERIAL PRIMARY KEY,
  timestamp TIMESTAMP WITH TIME ZONE NOT NULL,
  target VARCHAR(255) NOT NULL,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  UNIQUE(network, target)
);

CREATE TABLE "DeliveryReceipt" (
  id SERIAL PRIMARY KEY,
  internal_msgid VARCHAR(255) NOT NULL,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  client VARCHAR(255) NOT NULL DEFAULT '',
  target VARCHAR(255) NOT NULL,
  UNIQUE(network, target, client)
);

CREATE TABLE "WebPushSubscription" (
  id SERIAL PRIMARY KEY,
  key_p256dh TEXT,
  updated_at TIMESTAMP WITH TIME ZONE NOT NULL,
  network INTEGER REFERENCES "Network"(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL,
  key_vapid TEXT,
  "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,
  created_at TIMESTAMP WITH TIME ZONE NOT NULL,
  key_auth TEXT,
  UNIQUE(network, endpoint)
);
)sql";
}

std::string_view soju_extra_tables_sql() {
  // Deleting a user reaches the messages through a chain of cascades: "User", "Network",
  // "MessageTarget", "Message". In "Message", target is the id of a "MessageTarget" row, not a
  // name. "DeviceCertificate" has no last_ip here, so seed_device_certificates works only with the
  // full schema.
  return R"sql(
CREATE TABLE "MessageTarget" (
  id SERIAL PRIMARY KEY,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  target VARCHAR(255) NOT NULL,
  pinned BOOLEAN NOT NULL DEFAULT FALSE,
  muted BOOLEAN NOT NULL DEFAULT FALSE,
  blocked BOOLEAN NOT NULL DEFAULT FALSE,
  UNIQUE(network, target)
);

CREATE TABLE "Message" (
  id SERIAL PRIMARY KEY,
  target INTEGER NOT NULL REFERENCES "MessageTarget"(id) ON DELETE CASCADE,
  raw TEXT NOT NULL,
  time TIMESTAMP WITH TIME ZONE NOT NULL,
  sender VARCHAR(255) NOT NULL,
  text TEXT
);
CREATE INDEX "MessageIndex" ON "Message" (target, time);

CREATE TABLE "DeviceCertificate" (
  id SERIAL PRIMARY KEY,
  "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,
  label VARCHAR(255) NOT NULL DEFAULT '',
  fingerprint BYTEA NOT NULL UNIQUE,
  created_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT now(),
  last_used TIMESTAMP WITH TIME ZONE
);
)sql";
}

}  // namespace brindle::test
