/*
 * Builds example users in memory and writes them to a PostgreSQL database with plain INSERT
 * statements. The builder touches no database; the seeding functions walk its nested structs and
 * turn numbers, booleans and bytes into text parameters. Parents go in before children, because
 * the ids the database returns for users and networks are bound into the rows beneath them. The
 * message filler works by username on networks already stored, so it belongs after seeding.
 */
#include "support/seed.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace brindle::test {
namespace {

// PostgreSQL accepts these words as boolean input. A pointer or string literal passed to text_of
// would also land here, since pointers convert to bool.
Value text_of(bool v) { return v ? "true" : "false"; }
Value text_of(int v) { return std::to_string(v); }

// bytea text input in hex form.
Value hex_of(const std::optional<std::string>& bytes) {
  // NULL and empty bytes stay apart: nullopt remains NULL, while an empty string becomes a bare
  // \x, which is a bytea of length zero.
  if (!bytes) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "\\x";
  // The unsigned type matters: with a signed char, a byte such as 0xff would be negative and index
  // outside digits. Here 0xff gives 15 and 15, hence "ff".
  for (unsigned char c : *bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

// Reads the id that an INSERT ... RETURNING id gives back. Anything but one row with one non-NULL
// column throws, so a wrong id never reaches the child rows. std::stoi also throws when the number
// does not fit an int.
int first_int(const Rows& rows) {
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0]) throw std::runtime_error("expected one id");
  return std::stoi(*rows[0][0]);
}

constexpr std::string_view insert_user_sql =
    R"(INSERT INTO "User" (username, password, admin, nick, realname, enabled, max_networks) )"
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id";

// Parameters are positional, so the list in seed() must keep this column order. The casts make the
// server read $10 as a label of the enum and $13 and $14 as the hex text made by hex_of.
constexpr std::string_view insert_network_sql =
    R"(INSERT INTO "Network" ("user", name, addr, nick, username, realname, certfp, pass, connect_commands, )"
    "sasl_mechanism, sasl_plain_username, sasl_plain_password, sasl_external_cert, sasl_external_key, "
    "auto_away, enabled) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10::sasl_mechanism, $11, $12, "
    "$13::bytea, $14::bytea, $15, $16) RETURNING id";

// No RETURNING here or in the statements below, because no later insert refers to the ids of these
// rows.
constexpr std::string_view insert_channel_sql =
    R"(INSERT INTO "Channel" (network, name, key, detached, detached_internal_msgid, relay_detached, )"
    "reattach_on, detach_after, detach_on) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";

constexpr std::string_view insert_read_receipt_sql =
    R"(INSERT INTO "ReadReceipt" (network, target, timestamp) VALUES ($1, $2, $3))";

constexpr std::string_view insert_delivery_receipt_sql =
    R"(INSERT INTO "DeliveryReceipt" (network, target, client, internal_msgid) VALUES ($1, $2, $3, $4))";

constexpr std::string_view insert_subscription_sql =
    R"(INSERT INTO "WebPushSubscription" (created_at, updated_at, "user", network, endpoint, key_vapid, )"
    "key_auth, key_p256dh) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";

void insert_subscription(Cluster& c, std::string_view db, int user_id, std::optional<int> network_id,
                         const SeedSubscription& s) {
  // A missing network_id is stored as NULL, which marks the subscription as belonging to the user
  // alone. The user id is filled in both cases.
  c.exec(db, insert_subscription_sql,
         {s.created_at, s.updated_at, text_of(user_id), network_id ? text_of(*network_id) : std::nullopt,
          s.endpoint, s.key_vapid, s.key_auth, s.key_p256dh});
}

// Moves each table's id sequence on, so seeded ids are not 1, 2, 3...
void advance_sequences(Cluster& c, std::string_view db) {
  // nextval uses up a value even if no row is inserted. On a new sequence counting from 1, the
  // first user then gets id 4 and the first network id 6. The differing counts also keep ids of
  // different tables from lining up. PostgreSQL takes several statements in one string only when
  // no parameters are bound, so keep values out of this text.
  c.exec(
      db,
      R"(SELECT nextval(pg_get_serial_sequence('"User"', 'id')) FROM generate_series(1, 3);)"
      R"(SELECT nextval(pg_get_serial_sequence('"Network"', 'id')) FROM generate_series(1, 5);)"
      R"(SELECT nextval(pg_get_serial_sequence('"Channel"', 'id')) FROM generate_series(1, 7);)"
      R"(SELECT nextval(pg_get_serial_sequence('"ReadReceipt"', 'id')) FROM generate_series(1, 2);)"
      R"(SELECT nextval(pg_get_serial_sequence('"DeliveryReceipt"', 'id')) FROM generate_series(1, 4);)"
      R"(SELECT nextval(pg_get_serial_sequence('"WebPushSubscription"', 'id')) FROM generate_series(1, 6);)");
}

// The initialiser fills SeedChannel by position. The last four arguments are all int, so swapping
// two of them compiles and silently seeds other data.
SeedChannel channel(std::string name, Value key, bool detached, Value msgid, int relay, int reattach,
                    int after, int on) {
  return {std::move(name), std::move(key), detached, std::move(msgid), relay, reattach, after, on};
}

}  // namespace

SeedUser standard_user(std::string name) {
  // A reference to the by-value parameter, used until the end of the function, so name must not be
  // moved from before then.
  const std::string& n = name;
  // The username is part of the endpoint, so standard users with different names get different
  // endpoints.
  const std::string push = "https://push.example.com/" + n + "/";
  SeedUser u;
  u.username = n;
  u.password = "$2a$10$password-SECRET-" + n;
  u.nick = n + "_";
  u.realname = "Zoë " + n;
  u.admin = false;
  u.enabled = true;
  u.max_networks = 7;

  // Inserted in this order: ids ascend oftc, libera, (unnamed); names do not.
  SeedNetwork oftc;
  oftc.name = "oftc";
  oftc.addr = "ircs://irc.oftc.net:6697";
  oftc.nick = n + "-oftc";
  // nullopt is stored as NULL and "" as an empty string. The three networks vary this per column:
  // pass, for example, is text here, empty in libera and NULL in plain. The sasl_external fields
  // are not set for this network and so stay NULL.
  oftc.username = std::nullopt;
  oftc.realname = "";
  oftc.certfp = std::nullopt;
  oftc.pass = "pass-SECRET-1";
  oftc.connect_commands = "PRIVMSG NickServ :IDENTIFY connect-SECRET-1";
  oftc.sasl_mechanism = "PLAIN";
  oftc.sasl_plain_username = n;
  oftc.sasl_plain_password = "sasl-SECRET-1";
  oftc.auto_away = true;
  oftc.enabled = true;
  // The values reach the edges: 2147483647 is the largest 32-bit signed int, and a name outside
  // ASCII takes more bytes than characters. A changed value here changes what a snapshot of the
  // user prints.
  oftc.channels = {
      channel("#oftc", std::nullopt, false, std::nullopt, 0, 0, 0, 0),
      channel("#debian", "", true, "msgid-oftc-1", 1, 2, 3600, 3),
      channel("#secret", "key-SECRET-1", false, "", 2, 1, 0, 1),
      channel("#café", std::nullopt, true, std::nullopt, 0, 3, 2147483647, 0),
  };
  // The second instant has an offset other than UTC: 23:59:59.999999+05:30 is 18:29:59.999999 UTC
  // on the same day.
  oftc.read_receipts = {
      {"#oftc", "2024-01-02 03:04:05.123456+00"},
      {"#debian", "2023-07-31 23:59:59.999999+05:30"},
      {n + "-friend", "2000-01-01 00:00:00+00"},
  };
  // Two receipts share the target #oftc and differ by client, where the empty string is a client
  // value of its own and not NULL.
  oftc.delivery_receipts = {
      {"#oftc", "", "100"},
      {"#oftc", "phone", "101"},
      {"#debian", "laptop", ""},
  };
  oftc.subscriptions = {
      {"2024-02-03 04:05:06.000001+00", "2024-02-04 04:05:06.5+00", push + "oftc/a", "vapid-SECRET-1",
       "auth-SECRET-1", "p256dh-1"},
      {"2024-02-05 00:00:00+00", "2024-02-05 00:00:00+00", push + "oftc/b", std::nullopt, std::nullopt,
       std::nullopt},
  };

  SeedNetwork libera;
  libera.name = "libera";
  libera.addr = "ircs://irc.libera.chat:6697";
  libera.nick = std::nullopt;
  libera.username = "";
  libera.realname = std::nullopt;
  libera.certfp = "sha-256:0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
  libera.pass = "";
  libera.connect_commands = std::nullopt;
  libera.sasl_mechanism = "EXTERNAL";
  // The explicit length 9 keeps the NUL byte; without it the string would end after "cert". hex_of
  // turns these bytes into \x6365727400ff012d32.
  libera.sasl_external_cert = std::string("cert\0\xff\x01-2", 9);
  libera.sasl_external_key = "key-SECRET-2";
  libera.auto_away = false;
  libera.enabled = false;
  libera.channels = {
      channel("#libera", "", false, std::nullopt, 0, 0, 0, 0),
      channel("#c++", std::nullopt, false, "msgid-libera", 3, 0, 60, 2),
      channel("##chat", "key-SECRET-2", true, "", 1, 1, 1, 1),
  };
  libera.read_receipts = {
      {"#libera", "1999-12-31 23:59:59.000001+00"},
  };
  libera.delivery_receipts = {
      {"#c++", "", ""},
  };
  libera.subscriptions = {
      {"2023-11-11 11:11:11.111111+00", "2023-12-12 12:12:12.121212+00", push + "libera/a", "", "", ""},
  };

  SeedNetwork plain;  // no name: found by its address
  plain.name = std::nullopt;
  plain.addr = "irc+insecure://irc.example.org:6667";
  plain.nick = "";
  plain.username = n + "-u";
  plain.realname = "Real " + n;
  plain.certfp = "";
  plain.pass = std::nullopt;
  plain.connect_commands = "";
  plain.sasl_mechanism = std::nullopt;
  plain.sasl_plain_username = "";
  plain.sasl_plain_password = "";
  // Empty bytes beside a NULL key on the next line, so both outcomes of hex_of for a value without
  // content get stored.
  plain.sasl_external_cert = std::string();
  plain.sasl_external_key = std::nullopt;
  plain.auto_away = true;
  plain.enabled = false;
  // Names are deliberately out of alphabetical order here, so insertion order and name order
  // differ. With five entries this is the longest channel list of the three networks and sets the
  // number of rounds when one standard user is seeded.
  plain.channels = {
      channel("#zeta", std::nullopt, false, std::nullopt, 0, 0, 0, 0),
      channel("#alpha", "", false, "", 0, 0, 0, 0),
      channel("#mid", "key-SECRET-3", true, "msgid-3", 2, 2, 86400, 3),
      channel("#beta", std::nullopt, true, "", 1, 3, -1, 2),
      channel("#gamma", "", false, std::nullopt, 3, 1, 5, 1),
  };
  // These two instants are one microsecond apart, so any loss of precision would make them equal.
  plain.read_receipts = {
      {"#zeta", "2024-06-01 12:00:00.5+00"},
      {"#alpha", "2024-06-01 12:00:00.500001+00"},
  };
  plain.delivery_receipts = {
      {"#zeta", "", "z1"},
      {"#zeta", "tablet", "z2"},
      {"#alpha", "", "a1"},
  };
  plain.subscriptions = {
      {"2022-01-01 00:00:00+00", "2022-01-02 00:00:00+00", push + "plain/a", "vapid-SECRET-3", std::nullopt,
       "p256dh-3"},
  };

  // The order of this list decides the order of the network ids. The three locals must not be read
  // after the moves.
  u.networks = {std::move(oftc), std::move(libera), std::move(plain)};
  u.subscriptions = {
      {"2021-05-05 05:05:05.050505+00", "2021-06-06 06:06:06.060606+00", push + "user/a", "vapid-SECRET-u",
       "auth-SECRET-u", "p256dh-u"},
      {"2021-07-07 07:07:07+00", "2021-07-07 07:07:07+00", push + "user/b", "", std::nullopt, ""},
  };
  return u;
}

Seeded seed(Cluster& cluster, std::string_view db, const SeedUser& user) {
  // The span views the caller's object without copying it. front() refers into a temporary vector,
  // and returning by value copies the element out before that vector is destroyed.
  return seed(cluster, db, std::span<const SeedUser>(&user, 1)).front();
}

// out[u] belongs to users[u] throughout. All users are inserted first, because the network rounds
// need the id of each one. An empty span still moves the sequences on and returns an empty vector.
std::vector<Seeded> seed(Cluster& c, std::string_view db, std::span<const SeedUser> users) {
  advance_sequences(c, db);
  std::vector<Seeded> out(users.size());

  for (std::size_t u = 0; u < users.size(); ++u) {
    const SeedUser& s = users[u];
    out[u].user_id = first_int(c.rows(db, insert_user_sql,
                                      {s.username, s.password, text_of(s.admin), s.nick, s.realname,
                                       text_of(s.enabled), text_of(s.max_networks)}));
  }

  // Networks round-robin over the users; `order` lists (user, network) as inserted.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  // The longest list sets the number of rounds, and users with fewer networks sit out the later
  // ones. With three networks for user 0 and one for user 1, the order is (0,0), (1,0), (0,1),
  // (0,2).
  std::size_t most_networks = 0;
  for (const auto& s : users) most_networks = std::max(most_networks, s.networks.size());
  for (auto& o : out) o.network_ids.resize(0);
  for (std::size_t i = 0; i < most_networks; ++i) {
    for (std::size_t u = 0; u < users.size(); ++u) {
      if (i >= users[u].networks.size()) continue;
      const SeedNetwork& n = users[u].networks[i];
      // Since i rises for each user, appending puts the id of networks[i] at network_ids[i]. The
      // child inserts below look ids up by that index.
      out[u].network_ids.push_back(
          first_int(c.rows(db, insert_network_sql,
                           {text_of(out[u].user_id), n.name, n.addr, n.nick, n.username, n.realname, n.certfp,
                            n.pass, n.connect_commands, n.sasl_mechanism, n.sasl_plain_username,
                            n.sasl_plain_password, hex_of(n.sasl_external_cert), hex_of(n.sasl_external_key),
                            text_of(n.auto_away), text_of(n.enabled)})));
      order.emplace_back(u, i);
    }
  }

  // Child rows round-robin over all networks, one row of each network at a time.
  auto round_robin = [&](auto size_of, auto insert) {
    // size_of has to return std::size_t, or std::max cannot deduce one type for both arguments.
    // With no networks, most stays 0 and nothing is inserted.
    std::size_t most = 0;
    for (auto [u, i] : order) most = std::max(most, size_of(users[u].networks[i]));
    for (std::size_t k = 0; k < most; ++k)
      for (auto [u, i] : order)
        if (k < size_of(users[u].networks[i]))
          insert(users[u].networks[i], out[u].network_ids[i], out[u].user_id, k);
  };
  // For one standard user, with 4, 3 and 5 channels, round 0 inserts #oftc, #libera and #zeta,
  // round 3 inserts #café and #beta, and round 4 just #gamma.
  round_robin([](const SeedNetwork& n) { return n.channels.size(); },
              [&](const SeedNetwork& n, int net_id, int, std::size_t k) {
                const SeedChannel& ch = n.channels[k];
                c.exec(db, insert_channel_sql,
                       {text_of(net_id), ch.name, ch.key, text_of(ch.detached), ch.detached_internal_msgid,
                        text_of(ch.relay_detached), text_of(ch.reattach_on), text_of(ch.detach_after),
                        text_of(ch.detach_on)});
              });
  round_robin([](const SeedNetwork& n) { return n.read_receipts.size(); },
              [&](const SeedNetwork& n, int net_id, int, std::size_t k) {
                const SeedReadReceipt& r = n.read_receipts[k];
                c.exec(db, insert_read_receipt_sql, {text_of(net_id), r.target, r.timestamp});
              });
  round_robin(
      [](const SeedNetwork& n) { return n.delivery_receipts.size(); },
      [&](const SeedNetwork& n, int net_id, int, std::size_t k) {
        const SeedDeliveryReceipt& r = n.delivery_receipts[k];
        c.exec(db, insert_delivery_receipt_sql, {text_of(net_id), r.target, r.client, r.internal_msgid});
      });
  round_robin([](const SeedNetwork& n) { return n.subscriptions.size(); },
              [&](const SeedNetwork& n, int net_id, int user_id, std::size_t k) {
                // Unlike the other child rows, a subscription stores the user id as well as the
                // network id.
                insert_subscription(c, db, user_id, net_id, n.subscriptions[k]);
              });

  // These subscriptions hang off users, not networks, so `order` cannot drive them. The loop takes
  // one per user in each round and passes nullopt as the network.
  std::size_t most_subs = 0;
  for (const auto& s : users) most_subs = std::max(most_subs, s.subscriptions.size());
  for (std::size_t k = 0; k < most_subs; ++k)
    for (std::size_t u = 0; u < users.size(); ++u)
      if (k < users[u].subscriptions.size())
        insert_subscription(c, db, out[u].user_id, std::nullopt, users[u].subscriptions[k]);
  return out;
}

void seed_messages(Cluster& c, std::string_view db, std::string_view username, int count) {
  const std::string user(username);
  // Gives each network of the user a #messages target, pinned when the network id is even: of the
  // ids 6, 7 and 8, the first and last are pinned. Rows that clash with a unique constraint are
  // skipped. An unknown username matches nothing and inserts nothing.
  c.exec(db,
         R"(INSERT INTO "MessageTarget" (network, target, pinned) )"
         R"(SELECT n.id, '#messages', n.id % 2 = 0 FROM "Network" n JOIN "User" u ON n."user" = u.id )"
         R"(WHERE u.username = $1 ON CONFLICT DO NOTHING)",
         {user});
  // The fingerprint is a hash of the username, so it is the same on each run and differs between
  // users. sha256 works on bytea, hence convert_to.
  c.exec(db,
         R"(INSERT INTO "DeviceCertificate" ("user", label, fingerprint) )"
         R"(SELECT id, 'laptop', sha256(convert_to('device-' || username, 'UTF8')) FROM "User" )"
         R"(WHERE username = $1 ON CONFLICT DO NOTHING)",
         {user});
  // Reading the targets back also finds those that existed before this call. Sorting by id makes
  // the spread of messages repeatable.
  Rows targets = c.rows(db,
                        R"(SELECT mt.id FROM "MessageTarget" mt JOIN "Network" n ON mt.network = n.id )"
                        R"(JOIN "User" u ON n."user" = u.id WHERE u.username = $1 ORDER BY mt.id)",
                        {user});
  // With a count of zero or less, the targets and the certificate have still been added. The empty
  // check also keeps the modulo below from dividing by a cardinality of zero.
  if (targets.empty() || count <= 0) return;
  std::string ids = "{";
  // ids starts as "{", so a size above 1 means that an id is already there and a comma is due. The
  // ids 4, 5 and 6 give {4,5,6}, PostgreSQL's array input form.
  for (const auto& r : targets) ids += (ids.size() > 1 ? "," : "") + *r[0];
  ids += "}";
  // Arrays count from 1, hence the 1 + before the modulo. With three targets, g = 1 picks the
  // second, g = 2 the third and g = 3 the first. Message times rise by one millisecond per g, so
  // no two are equal within a call.
  c.exec(db,
         R"(INSERT INTO "Message" (target, raw, time, sender, text) )"
         R"(SELECT ($1::int[])[1 + g % cardinality($1::int[])], )"
         R"(':sender!user@host PRIVMSG #messages :message ' || g, )"
         R"(timestamptz '2024-01-01 00:00:00+00' + g * interval '1 millisecond', 'sender', 'message ' || g )"
         R"(FROM generate_series(1, $2::int) g)",
         {ids, text_of(count)});
}

}  // namespace brindle::test
