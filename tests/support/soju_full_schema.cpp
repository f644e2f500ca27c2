#include "support/soju_full_schema.hpp"

#include "migrate/message_id.hpp"

#include <mutex>
#include <stdexcept>

namespace brindle::test {

std::string_view soju_full_schema_sql() {
  return R"sql(
CREATE TYPE sasl_mechanism AS ENUM ('PLAIN', 'EXTERNAL');

CREATE TABLE "User" (
  id SERIAL PRIMARY KEY,
  username VARCHAR(255) NOT NULL UNIQUE,
  password VARCHAR(255),
  admin BOOLEAN NOT NULL DEFAULT FALSE,
  nick VARCHAR(255),
  realname VARCHAR(255),
  created_at TIMESTAMP WITH TIME ZONE NOT NULL DEFAULT NOW(),
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  downstream_interacted_at TIMESTAMP WITH TIME ZONE,
  max_networks INTEGER NOT NULL DEFAULT -1
);

CREATE TABLE "Network" (
  id SERIAL PRIMARY KEY,
  name VARCHAR(255),
  "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,
  addr VARCHAR(255) NOT NULL,
  nick VARCHAR(255),
  username VARCHAR(255),
  realname VARCHAR(255),
  certfp TEXT,
  pass VARCHAR(255),
  connect_commands VARCHAR(1023),
  sasl_mechanism sasl_mechanism,
  sasl_plain_username VARCHAR(255),
  sasl_plain_password VARCHAR(255),
  sasl_external_cert BYTEA,
  sasl_external_key BYTEA,
  auto_away BOOLEAN NOT NULL DEFAULT TRUE,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  UNIQUE("user", addr, nick),
  UNIQUE("user", name)
);

CREATE TABLE "Channel" (
  id SERIAL PRIMARY KEY,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  name VARCHAR(255) NOT NULL,
  key VARCHAR(255),
  detached BOOLEAN NOT NULL DEFAULT FALSE,
  detached_internal_msgid VARCHAR(255),
  relay_detached INTEGER NOT NULL DEFAULT 0,
  reattach_on INTEGER NOT NULL DEFAULT 0,
  detach_after INTEGER NOT NULL DEFAULT 0,
  detach_on INTEGER NOT NULL DEFAULT 0,
  UNIQUE(network, name)
);

CREATE TABLE "DeliveryReceipt" (
  id SERIAL PRIMARY KEY,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  target VARCHAR(255) NOT NULL,
  client VARCHAR(255) NOT NULL DEFAULT '',
  internal_msgid VARCHAR(255) NOT NULL,
  UNIQUE(network, target, client)
);

CREATE TABLE "ReadReceipt" (
  id SERIAL PRIMARY KEY,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  target VARCHAR(255) NOT NULL,
  timestamp TIMESTAMP WITH TIME ZONE NOT NULL,
  UNIQUE(network, target)
);

CREATE TABLE "WebPushConfig" (
  id SERIAL PRIMARY KEY,
  created_at TIMESTAMP WITH TIME ZONE NOT NULL,
  vapid_key_public TEXT NOT NULL,
  vapid_key_private TEXT NOT NULL,
  UNIQUE(vapid_key_public)
);

CREATE TABLE "WebPushSubscription" (
  id SERIAL PRIMARY KEY,
  created_at TIMESTAMP WITH TIME ZONE NOT NULL,
  updated_at TIMESTAMP WITH TIME ZONE NOT NULL,
  "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,
  network INTEGER REFERENCES "Network"(id) ON DELETE CASCADE,
  endpoint TEXT NOT NULL,
  key_vapid TEXT,
  key_auth TEXT,
  key_p256dh TEXT,
  UNIQUE(network, endpoint)
);

CREATE TABLE "MessageTarget" (
  id SERIAL PRIMARY KEY,
  network INTEGER NOT NULL REFERENCES "Network"(id) ON DELETE CASCADE,
  target TEXT NOT NULL,
  pinned BOOLEAN NOT NULL DEFAULT FALSE,
  muted BOOLEAN NOT NULL DEFAULT FALSE,
  blocked BOOLEAN NOT NULL DEFAULT FALSE,
  UNIQUE(network, target)
);

CREATE TEXT SEARCH DICTIONARY "search_simple_dictionary" (
  TEMPLATE = pg_catalog.simple
);
CREATE TEXT SEARCH CONFIGURATION "search_simple" (COPY = pg_catalog.simple);
ALTER TEXT SEARCH CONFIGURATION "search_simple"
  ALTER MAPPING FOR asciiword, asciihword, hword_asciipart, hword, hword_part, word
  WITH "search_simple_dictionary";

CREATE TABLE "Message" (
  id SERIAL PRIMARY KEY,
  target INTEGER NOT NULL REFERENCES "MessageTarget"(id) ON DELETE CASCADE,
  raw TEXT NOT NULL,
  time TIMESTAMP WITH TIME ZONE NOT NULL,
  sender TEXT NOT NULL,
  text TEXT,
  text_search tsvector GENERATED ALWAYS AS (to_tsvector('search_simple', text)) STORED
);
CREATE INDEX "MessageIndex" ON "Message" (target, time);
CREATE INDEX "MessageSearchIndex" ON "Message" USING GIN (text_search);

CREATE TABLE "DeviceCertificate" (
  id SERIAL PRIMARY KEY,
  "user" INTEGER NOT NULL REFERENCES "User"(id) ON DELETE CASCADE,
  label TEXT NOT NULL,
  fingerprint BYTEA NOT NULL UNIQUE,
  last_used TIMESTAMP WITH TIME ZONE NOT NULL,
  last_ip TEXT NOT NULL
);
)sql";
}

std::string create_full_soju_database(Cluster& c) {
  static std::once_flag once;
  static std::string template_name;
  std::call_once(once, [&] {
    const std::string name = c.create_empty_database();
    c.exec(name, soju_full_schema_sql());
    c.disconnect(name);
    template_name = name;
  });
  static std::mutex mutex;
  static int serial = 0;
  int shift;
  {
    std::lock_guard lock(mutex);
    shift = ++serial;
  }
  const std::string name = c.copy_database(template_name);
  // Each sequence moved on by its own amount, different in every database.
  c.exec(name,
         "SELECT setval(pg_get_serial_sequence(format('%I', t), 'id'), $1::int * 100 + k * 7) "
         "FROM unnest(ARRAY['User','Network','Channel','DeliveryReceipt','ReadReceipt',"
         "'WebPushSubscription','MessageTarget','Message','DeviceCertificate']) WITH ORDINALITY AS u(t, k)",
         {std::to_string(shift)});
  return name;
}

namespace {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int as_int(const Value& v) {
  if (!v) throw std::runtime_error("seed: NULL id");
  return std::stoi(*v);
}

}  // namespace

std::vector<SeededTarget> seed_history(Cluster& c, std::string_view db, int network_id,
                                       const std::vector<SeedMessageTarget>& targets) {
  std::vector<SeededTarget> out;
  for (const auto& t : targets) {
    SeededTarget seeded;
    seeded.id = as_int(c.rows(db,
                              R"(INSERT INTO "MessageTarget" (network, target, pinned, muted, blocked) )"
                              R"(VALUES ($1, $2, $3, $4, $5) RETURNING id)",
                              {std::to_string(network_id), t.target, t.pinned ? "t" : "f",
                               t.muted ? "t" : "f", t.blocked ? "t" : "f"})
                          .at(0)
                          .at(0));
    for (const auto& m : t.messages) {
      seeded.message_ids.push_back(
          as_int(c.rows(db,
                        R"(INSERT INTO "Message" (target, raw, time, sender, text) )"
                        R"(VALUES ($1, $2, $3, $4, $5) RETURNING id)",
                        {std::to_string(seeded.id), m.raw, m.time, m.sender, m.text})
                     .at(0)
                     .at(0)));
    }
    out.push_back(std::move(seeded));
  }
  return out;
}

void seed_bulk_history(Cluster& c, std::string_view db, int network_id,
                       const std::vector<std::string>& targets, int count) {
  std::string names = "{";
  for (const auto& t : targets) {
    if (names.size() > 1) names += ',';
    names += '"';
    for (const char ch : t) {
      if (ch == '"' || ch == '\\') names += '\\';
      names += ch;
    }
    names += '"';
  }
  names += '}';
  c.exec(db,
         R"(INSERT INTO "MessageTarget" (network, target) SELECT $1, t FROM unnest($2::text[]) t )"
         R"(ON CONFLICT DO NOTHING)",
         {std::to_string(network_id), names});
  c.exec(db,
         R"(INSERT INTO "Message" (target, raw, time, sender, text) )"
         R"(SELECT mt.id, '@time=x :nick' || g || '!u@h PRIVMSG ' || mt.target || ' :line ' || g, )"
         R"(timestamptz '2024-03-01 00:00:00.000001+00' + g * interval '1.000001 second', )"
         R"('nick' || (g % 17), CASE WHEN g % 11 = 0 THEN NULL WHEN g % 13 = 0 THEN '' )"
         R"(ELSE 'line ' || g || ' about words and more words' END )"
         R"(FROM generate_series(1, $3::int) g CROSS JOIN unnest($2::text[]) WITH ORDINALITY AS u(name, k) )"
         R"(JOIN "MessageTarget" mt ON mt.network = $1 AND mt.target = u.name ORDER BY g, k)",
         {std::to_string(network_id), names, std::to_string(count)});
}

void seed_device_certificates(Cluster& c, std::string_view db, int user_id,
                              const std::vector<SeedDeviceCertificate>& certificates) {
  for (const auto& d : certificates) {
    c.exec(db,
           R"(INSERT INTO "DeviceCertificate" ("user", label, fingerprint, last_used, last_ip) )"
           R"(VALUES ($1, $2, $3::bytea, $4, $5))",
           {std::to_string(user_id), d.label, to_hex(d.fingerprint), d.last_used, d.last_ip});
  }
}

std::string db_message_id(int network_id, std::string_view target, int message_id) {
  return migrate::message_id::encode({.network = network_id,
                                      .target = std::string(target),
                                      .type = migrate::message_id::Type::db,
                                      .db = static_cast<std::uint64_t>(message_id)});
}

}  // namespace brindle::test
