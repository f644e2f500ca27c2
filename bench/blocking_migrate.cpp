#include "blocking_migrate.hpp"

#include "db.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace brindle::bench {

namespace {

// The library's statements, verbatim; main.cpp checks that both send the
// same sequence before anything is timed.
constexpr const char* fetch_user_sql =
    "SELECT username, password, admin, nick, realname, enabled, max_networks FROM \"User\" "
    "WHERE username = $1";
constexpr const char* insert_user_sql =
    "INSERT INTO \"User\" (username, password, admin, nick, realname, enabled, max_networks) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id";
constexpr const char* remove_user_sql = "DELETE FROM \"User\" WHERE username = $1";
constexpr const char* fetch_networks_sql =
    "SELECT n.id, n.name, n.addr, n.nick, n.username, n.realname, n.certfp, n.pass, "
    "n.connect_commands, n.sasl_mechanism::text, n.sasl_plain_username, n.sasl_plain_password, "
    "n.sasl_external_cert, n.sasl_external_key, n.auto_away, n.enabled FROM \"Network\" n "
    "JOIN \"User\" u ON n.\"user\" = u.id WHERE u.username = $1 ORDER BY n.id";
constexpr const char* insert_network_sql =
    "INSERT INTO \"Network\" (\"user\", name, addr, nick, username, realname, certfp, pass, "
    "connect_commands, sasl_mechanism, sasl_plain_username, sasl_plain_password, "
    "sasl_external_cert, sasl_external_key, auto_away, enabled) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7, $8, $9, $10::sasl_mechanism, $11, $12, $13, $14, $15, $16) RETURNING id";
constexpr const char* read_channels_sql =
    "SELECT name, key, detached, detached_internal_msgid, relay_detached, reattach_on, "
    "detach_after, detach_on FROM \"Channel\" WHERE network = $1";
constexpr const char* insert_channel_sql =
    "INSERT INTO \"Channel\" (network, name, key, detached, detached_internal_msgid, "
    "relay_detached, reattach_on, detach_after, detach_on) VALUES ($1, $2, $3, $4, $5, $6, $7, "
    "$8, $9)";
constexpr const char* read_read_receipts_sql =
    "SELECT target, timestamp FROM \"ReadReceipt\" WHERE network = $1";
constexpr const char* insert_read_receipt_sql =
    "INSERT INTO \"ReadReceipt\" (network, target, timestamp) VALUES ($1, $2, $3)";
constexpr const char* read_delivery_receipts_sql =
    "SELECT target, client, internal_msgid FROM \"DeliveryReceipt\" WHERE network = $1";
constexpr const char* insert_delivery_receipt_sql =
    "INSERT INTO \"DeliveryReceipt\" (network, target, client, internal_msgid) VALUES ($1, $2, "
    "$3, $4)";
constexpr const char* read_network_subscriptions_sql =
    "SELECT created_at, updated_at, endpoint, key_vapid, key_auth, key_p256dh FROM "
    "\"WebPushSubscription\" WHERE network = $1";
constexpr const char* insert_network_subscription_sql =
    "INSERT INTO \"WebPushSubscription\" (created_at, updated_at, \"user\", network, endpoint, "
    "key_vapid, key_auth, key_p256dh) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
constexpr const char* read_user_subscriptions_sql =
    "SELECT wps.created_at, wps.updated_at, wps.endpoint, wps.key_vapid, wps.key_auth, "
    "wps.key_p256dh FROM \"WebPushSubscription\" wps JOIN \"User\" u ON wps.\"user\" = u.id "
    "WHERE u.username = $1 AND wps.network IS NULL";
constexpr const char* insert_user_subscription_sql =
    "INSERT INTO \"WebPushSubscription\" (created_at, updated_at, \"user\", network, endpoint, "
    "key_vapid, key_auth, key_p256dh) VALUES ($1, $2, $3, NULL, $4, $5, $6, $7)";

// The type OIDs the library binds.
constexpr Oid int4 = 23;
constexpr Oid text = 25;
constexpr Oid boolean = 16;
constexpr Oid bytea = 17;
constexpr Oid timestamptz = 1184;

constexpr int max_params = 16;
constexpr std::array<int, max_params> binary_formats = [] {
  std::array<int, max_params> a{};
  a.fill(1);
  return a;
}();

// An id in int4's binary form.
struct Id {
  explicit Id(std::int32_t v) noexcept {
    const std::uint32_t be = htonl(static_cast<std::uint32_t>(v));
    std::memcpy(bytes, &be, sizeof be);
  }
  char bytes[4];
};

std::int32_t decode_id(const PGresult* r, int row, int column) {
  if (PQgetlength(r, row, column) != 4) throw std::runtime_error("id column is not an int4");
  std::uint32_t be;
  std::memcpy(&be, PQgetvalue(r, row, column), sizeof be);
  return static_cast<std::int32_t>(ntohl(be));
}

// Where one insert parameter comes from: a column of the read (by name, or
// by position), or a fixed id.
struct ParamFrom {
  Oid type;
  const char* column = nullptr;
  int position = -1;
  const Id* id = nullptr;
};

class Sender {
 public:
  Sender(PGconn* source, PGconn* target, SendStyle style, std::vector<SentStatement>* trace)
      : source_(source), target_(target), style_(style), trace_(trace) {}

  ResultPtr send(bool to_source, const char* sql, int n, const Oid* types,
                 const char* const* values, const int* lengths) {
    PGconn* conn = to_source ? source_ : target_;
    ++counts.statements;
    if (trace_ != nullptr) trace_->push_back({to_source, sql, n});
    if (style_ == SendStyle::floor) {
      ++counts.round_trips;
      return checked(PQexecParams(conn, sql, n, types, values, lengths, binary_formats.data(), 1),
                     conn, sql);
    }
    const char* name = "";
    if (style_ == SendStyle::prepared) {
      auto& names = to_source ? source_names_ : target_names_;
      auto it = names.find(sql);
      if (it == names.end()) {
        it = names.emplace(sql, std::string("s").append(std::to_string(names.size() + 1))).first;
        ++counts.round_trips;
        checked(PQprepare(conn, it->second.c_str(), sql, n, types), conn, sql);
      }
      name = it->second.c_str();
    } else {
      ++counts.round_trips;
      checked(PQprepare(conn, "", sql, n, types), conn, sql);
    }
    ++counts.round_trips;
    return checked(PQexecPrepared(conn, name, n, values, lengths, binary_formats.data(), 1), conn,
                   sql);
  }

  // A read with one parameter.
  ResultPtr read(const char* sql, Oid type, const char* value, int length) {
    return send(true, sql, 1, &type, &value, &length);
  }

  // One insert per row of `rows` from `first` to `last`, parameters as
  // `specs` say; `returned_id` receives the id the last insert returned.
  template <std::size_t N>
  void insert_rows(const PGresult* rows, int first, int last, const char* sql,
                   const std::array<ParamFrom, N>& specs, std::int32_t* returned_id = nullptr) {
    static_assert(N <= max_params);
    std::array<Oid, N> types;
    std::array<int, N> columns;
    std::array<const char*, N> values;
    std::array<int, N> lengths;
    for (std::size_t i = 0; i < N; ++i) {
      types[i] = specs[i].type;
      columns[i] = specs[i].column != nullptr ? PQfnumber(rows, specs[i].column) : specs[i].position;
      if (specs[i].id == nullptr && columns[i] < 0)
        throw std::runtime_error(std::string("result has no column ") + specs[i].column);
    }
    for (int r = first; r < last; ++r) {
      for (std::size_t i = 0; i < N; ++i) {
        if (specs[i].id != nullptr) {
          values[i] = specs[i].id->bytes;
          lengths[i] = 4;
        } else if (PQgetisnull(rows, r, columns[i]) != 0) {
          values[i] = nullptr;
          lengths[i] = 0;
        } else {
          values[i] = PQgetvalue(rows, r, columns[i]);
          lengths[i] = PQgetlength(rows, r, columns[i]);
        }
      }
      auto done = send(false, sql, static_cast<int>(N), types.data(), values.data(), lengths.data());
      if (returned_id != nullptr) *returned_id = decode_id(done.get(), 0, 0);
    }
  }

  template <std::size_t N>
  void insert_each(const PGresult* rows, const char* sql, const std::array<ParamFrom, N>& specs,
                   std::int32_t* returned_id = nullptr) {
    insert_rows(rows, 0, PQntuples(rows), sql, specs, returned_id);
  }

  BlockingCounts counts;

 private:
  PGconn* source_;
  PGconn* target_;
  SendStyle style_;
  std::vector<SentStatement>* trace_;
  // Names of the statements prepared on each side (SendStyle::prepared);
  // every text here is one of the constants above.
  std::unordered_map<const char*, std::string> source_names_;
  std::unordered_map<const char*, std::string> target_names_;
};

void copy_network_rows(Sender& s, std::int32_t src_net_id, const Id& dst_net, const Id& dst_user) {
  const Id src_net(src_net_id);
  {
    auto rows = s.read(read_channels_sql, int4, src_net.bytes, 4);
    s.insert_each(rows.get(), insert_channel_sql,
                  std::array<ParamFrom, 9>{{{int4, nullptr, -1, &dst_net},
                                            {text, "name"},
                                            {text, "key"},
                                            {boolean, "detached"},
                                            {text, "detached_internal_msgid"},
                                            {int4, "relay_detached"},
                                            {int4, "reattach_on"},
                                            {int4, "detach_after"},
                                            {int4, "detach_on"}}});
  }
  {
    auto rows = s.read(read_delivery_receipts_sql, int4, src_net.bytes, 4);
    s.insert_each(rows.get(), insert_delivery_receipt_sql,
                  std::array<ParamFrom, 4>{{{int4, nullptr, -1, &dst_net},
                                            {text, "target"},
                                            {text, "client"},
                                            {text, "internal_msgid"}}});
  }
  {
    auto rows = s.read(read_read_receipts_sql, int4, src_net.bytes, 4);
    s.insert_each(rows.get(), insert_read_receipt_sql,
                  std::array<ParamFrom, 3>{
                      {{int4, nullptr, -1, &dst_net}, {text, "target"}, {timestamptz, "timestamp"}}});
  }
  {
    auto rows = s.read(read_network_subscriptions_sql, int4, src_net.bytes, 4);
    s.insert_each(rows.get(), insert_network_subscription_sql,
                  std::array<ParamFrom, 8>{{{timestamptz, "created_at"},
                                            {timestamptz, "updated_at"},
                                            {int4, nullptr, -1, &dst_user},
                                            {int4, nullptr, -1, &dst_net},
                                            {text, "endpoint"},
                                            {text, "key_vapid"},
                                            {text, "key_auth"},
                                            {text, "key_p256dh"}}});
  }
}

}  // namespace

BlockingCounts blocking_migrate(PGconn* source, PGconn* target, const std::string& username,
                                SendStyle style, std::vector<SentStatement>* trace) {
  Sender s(source, target, style, trace);
  const int name_length = static_cast<int>(username.size());

  auto user = s.read(fetch_user_sql, text, username.data(), name_length);
  if (PQntuples(user.get()) != 1) throw std::runtime_error("user not found: " + username);
  std::int32_t new_user_id = 0;
  s.insert_each(user.get(), insert_user_sql,
                std::array<ParamFrom, 7>{{{text, "username"},
                                          {text, "password"},
                                          {boolean, "admin"},
                                          {text, "nick"},
                                          {text, "realname"},
                                          {boolean, "enabled"},
                                          {int4, "max_networks"}}},
                &new_user_id);
  const Id dst_user(new_user_id);

  auto networks = s.read(fetch_networks_sql, text, username.data(), name_length);
  const int id_column = PQfnumber(networks.get(), "id");
  for (int i = 0; i < PQntuples(networks.get()); ++i) {
    const std::int32_t src_net_id = decode_id(networks.get(), i, id_column);
    std::int32_t new_net_id = 0;
    s.insert_rows(networks.get(), i, i + 1, insert_network_sql,
                  std::array<ParamFrom, 16>{{{int4, nullptr, -1, &dst_user},
                                             {text, "name"},
                                             {text, "addr"},
                                             {text, "nick"},
                                             {text, "username"},
                                             {text, "realname"},
                                             {text, "certfp"},
                                             {text, "pass"},
                                             {text, "connect_commands"},
                                             {text, nullptr, 9},
                                             {text, "sasl_plain_username"},
                                             {text, "sasl_plain_password"},
                                             {bytea, "sasl_external_cert"},
                                             {bytea, "sasl_external_key"},
                                             {boolean, "auto_away"},
                                             {boolean, "enabled"}}},
                  &new_net_id);
    copy_network_rows(s, src_net_id, Id(new_net_id), dst_user);
  }

  {
    auto rows = s.read(read_user_subscriptions_sql, text, username.data(), name_length);
    s.insert_each(rows.get(), insert_user_subscription_sql,
                  std::array<ParamFrom, 7>{{{timestamptz, "created_at"},
                                            {timestamptz, "updated_at"},
                                            {int4, nullptr, -1, &dst_user},
                                            {text, "endpoint"},
                                            {text, "key_vapid"},
                                            {text, "key_auth"},
                                            {text, "key_p256dh"}}});
  }

  const Oid type = text;
  const char* value = username.data();
  s.send(true, remove_user_sql, 1, &type, &value, &name_length);
  return s.counts;
}

}  // namespace brindle::bench
