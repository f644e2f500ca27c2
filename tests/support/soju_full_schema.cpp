/*
 * Builds PostgreSQL databases with soju's full schema and fills them with history for the tests.
 * The schema script runs once per process into a template database, and each later database is a
 * copy of it with its own sequence positions. The seeding functions then insert rows under ids the
 * caller already has, so a user and a network must exist first. Ids that the server assigns come
 * back through RETURNING, and db_message_id turns them into soju message ids.
 */
#include "support/soju_full_schema.hpp"

#include "migrate/message_id.hpp"

#include <mutex>
#include <stdexcept>

namespace brindle::test {

std::string create_full_soju_database(Cluster& c) {
  static std::once_flag once;
  static std::string template_name;
  // If the setup throws, the flag stays unset and the next call tries again. The template lives in
  // the first caller's cluster, so later calls must pass that same one.
  std::call_once(once, [&] {
    const std::string name = c.create_empty_database();
    c.exec(name, soju_full_schema_sql());
    // PostgreSQL refuses to copy a template database while a session is connected to it.
    c.disconnect(name);
    template_name = name;
  });
  static std::mutex mutex;
  static int serial = 0;
  int shift;
  {
    // The lock covers only the counter; the slow copy below runs outside it.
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
    // Where char is signed, a byte such as 0xff would give a negative index without this cast.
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
      // One statement per message keeps the returned ids in the order of the messages.
      seeded.message_ids.push_back(as_int(c.rows(db,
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
  // Builds a PostgreSQL array literal such as {"#a","#b"}; the quotes keep commas, braces and the
  // word NULL in a name as plain text. No targets gives {}, which inserts nothing.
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
  // ORDER BY g, k makes the ids alternate: a1, b1, a2, b2 for targets a and b. Text is NULL at g =
  // 11, empty at 13, and NULL again at 143, because the test for 11 comes first. A name listed
  // twice gets its messages twice.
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

// Needs the last_ip column, so the schema must be at version 20.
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
