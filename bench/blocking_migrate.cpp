/*
 * Moves one user between two databases, sending one statement at a time and waiting for its
 * answer. Rows stay in libpq results in binary form and their values are handed straight to the
 * inserts, so only ids are converted. The inserts of the user and its networks return new ids,
 * which replace the source's ids in the rows below them. That fixes the order: the user, each
 * network followed by its own rows, the user's other rows, and the deletion from the source last.
 */
#include "blocking_migrate.hpp"

#include "db.hpp"

#include "migrate/tables.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

namespace brindle::bench {

namespace {

namespace tables = migrate::tables;

// The library's statements come from its catalogue; main.cpp checks that
// both send the same sequence before anything is timed.

constexpr Oid int4 = pg::oid::int4;
constexpr Oid text = pg::oid::text;

constexpr int max_params = static_cast<int>(tables::max_parameters);
constexpr std::array<int, max_params> binary_formats = [] {
  std::array<int, max_params> a{};
  a.fill(1);
  return a;
}();

// An id in int4's binary form.
struct Id {
  // Network byte order is what PostgreSQL expects of a binary int4: 258 becomes the bytes 0, 0, 1,
  // 2.
  explicit Id(std::int32_t v) noexcept {
    const std::uint32_t be = htonl(static_cast<std::uint32_t>(v));
    std::memcpy(bytes, &be, sizeof be);
  }
  char bytes[4];
};

std::int32_t decode_id(const PGresult* r, int row, int column) {
  // libpq reports length 0 for NULL and for a row or column out of range, so a statement that
  // returned no id ends here as well.
  if (PQgetlength(r, row, column) != 4) throw std::runtime_error("id column is not an int4");
  std::uint32_t be;
  std::memcpy(&be, PQgetvalue(r, row, column), sizeof be);
  return static_cast<std::int32_t>(ntohl(be));
}

// Where one insert parameter comes from: a column of the read (by name, or
// by position), or a fixed id.
struct ParamFrom {
  // insert_rows looks at id first, then column, then position; the pointers are borrowed and must
  // outlive the inserts.
  Oid type;
  const char* column = nullptr;
  int position = -1;
  const Id* id = nullptr;
};

// The insert's parameters for `table`, as the catalogue lists them; the
// literal NULLs take none.
std::vector<ParamFrom> params_of(const tables::Table& table, const Id* dst_user, const Id* dst_net) {
  std::vector<ParamFrom> specs;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const tables::Column& c = table.columns[i];
    switch (c.from) {
      case tables::From::source:
        // This type is bound as text and found by its place in the read; other source columns are
        // found by name, and PQfnumber needs that name null-terminated.
        if (c.type == tables::Type::sasl_mechanism)
          specs.push_back({text, nullptr, static_cast<int>(tables::read_position(table, i))});
        else
          specs.push_back({tables::bound_oid(c.type), c.name.data()});
        break;
      case tables::From::new_user: specs.push_back({int4, nullptr, -1, dst_user}); break;
      case tables::From::new_network: specs.push_back({int4, nullptr, -1, dst_net}); break;
      // With no entry here, later parameters move up: for columns from source, null and new_user,
      // the id is the second parameter, not the third.
      case tables::From::null: break;
    }
  }
  return specs;
}

// Borrows both connections and the trace. The style decides how a statement travels and what it
// adds to round_trips: three sends of one text to one side cost 3 round trips as floor, 6 as usual
// and 4 as prepared.
class Sender {
 public:
  Sender(PGconn* source, PGconn* target, SendStyle style, std::vector<SentStatement>* trace)
      : source_(source), target_(target), style_(style), trace_(trace) {}

  ResultPtr send(bool to_source, const char* sql, int n, const Oid* types, const char* const* values,
                 const int* lengths) {
    PGconn* conn = to_source ? source_ : target_;
    ++counts.statements;
    // Recorded before sending, so a statement that fails is in the trace too.
    if (trace_ != nullptr) trace_->push_back({to_source, sql, n});
    if (style_ == SendStyle::floor) {
      ++counts.round_trips;
      return checked(PQexecParams(conn, sql, n, types, values, lengths, binary_formats.data(), 1), conn, sql);
    }
    const char* name = "";
    if (style_ == SendStyle::prepared) {
      // Prepared statements belong to one session, so each side has its own names. The key is the
      // pointer, not the characters: equal text at another address would be prepared again.
      auto& names = to_source ? source_names_ : target_names_;
      auto it = names.find(sql);
      if (it == names.end()) {
        // The size is read before the new entry goes in, so the first name on a side is s1, the
        // next s2.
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
    return checked(PQexecPrepared(conn, name, n, values, lengths, binary_formats.data(), 1), conn, sql);
  }

  // A read with one parameter.
  ResultPtr read(const char* sql, Oid type, const char* value, int length) {
    return send(true, sql, 1, &type, &value, &length);
  }

  // One insert per row of `rows` from `first` to `last`, parameters as
  // `specs` say; `returned_id` receives the id the last insert returned.
  void insert_rows(const PGresult* rows, int first, int last, std::string_view sql,
                   const std::vector<ParamFrom>& specs, std::int32_t* returned_id = nullptr) {
    const std::size_t n = specs.size();
    if (n > max_params) throw std::runtime_error("too many parameters");
    std::array<Oid, max_params> types;
    std::array<int, max_params> columns;
    std::array<const char*, max_params> values;
    std::array<int, max_params> lengths;
    for (std::size_t i = 0; i < n; ++i) {
      types[i] = specs[i].type;
      // Looked up once for the whole result; for a fixed id this stays -1 and is not used.
      columns[i] = specs[i].column != nullptr ? PQfnumber(rows, specs[i].column) : specs[i].position;
      if (specs[i].id == nullptr && columns[i] < 0)
        throw std::runtime_error(std::string("result has no column ") + specs[i].column);
    }
    for (int r = first; r < last; ++r) {
      for (std::size_t i = 0; i < n; ++i) {
        if (specs[i].id != nullptr) {
          values[i] = specs[i].id->bytes;
          lengths[i] = 4;
        } else if (PQgetisnull(rows, r, columns[i]) != 0) {
          // PQgetvalue would give an empty string for NULL; a null pointer is what makes libpq
          // send NULL.
          values[i] = nullptr;
          lengths[i] = 0;
        } else {
          values[i] = PQgetvalue(rows, r, columns[i]);
          lengths[i] = PQgetlength(rows, r, columns[i]);
        }
      }
      auto done = send(false, sql.data(), static_cast<int>(n), types.data(), values.data(), lengths.data());
      // Overwritten by each row, and left as it was when there are none.
      if (returned_id != nullptr) *returned_id = decode_id(done.get(), 0, 0);
    }
  }

  // One insert per row of `rows` into `table`.
  void insert_each(const PGresult* rows, const tables::Table& table, const Id* dst_user, const Id* dst_net,
                   std::int32_t* returned_id = nullptr) {
    insert_rows(rows, 0, PQntuples(rows), table.insert_sql, params_of(table, dst_user, dst_net), returned_id);
  }

  BlockingCounts counts;

 private:
  PGconn* source_;
  PGconn* target_;
  SendStyle style_;
  std::vector<SentStatement>* trace_;
  // Names of the statements prepared on each side (SendStyle::prepared);
  // every text here is one of the catalogue's constants.
  std::unordered_map<const char*, std::string> source_names_;
  std::unordered_map<const char*, std::string> target_names_;
};

void copy_network_rows(Sender& s, std::int32_t src_net_id, const Id& dst_net, const Id& dst_user) {
  const Id src_net(src_net_id);
  for (const tables::Table* table : tables::under_network) {
    auto rows = s.read(table->read_sql.data(), int4, src_net.bytes, 4);
    s.insert_each(rows.get(), *table, &dst_user, &dst_net);
  }
}

}  // namespace

BlockingCounts blocking_migrate(PGconn* source, PGconn* target, const std::string& username, SendStyle style,
                                std::vector<SentStatement>* trace) {
  Sender s(source, target, style, trace);
  const int name_length = static_cast<int>(username.size());

  auto user = s.read(tables::user.read_sql.data(), text, username.data(), name_length);
  // Checked before the first insert, so an unknown user leaves the target as it was.
  if (PQntuples(user.get()) != 1) throw std::runtime_error("user not found: " + username);
  std::int32_t new_user_id = 0;
  s.insert_each(user.get(), tables::user, nullptr, nullptr, &new_user_id);
  const Id dst_user(new_user_id);

  auto networks = s.read(tables::network.read_sql.data(), text, username.data(), name_length);
  const int id_column = PQfnumber(networks.get(), "id");
  const std::vector<ParamFrom> network_params = params_of(tables::network, &dst_user, nullptr);
  for (int i = 0; i < PQntuples(networks.get()); ++i) {
    const std::int32_t src_net_id = decode_id(networks.get(), i, id_column);
    std::int32_t new_net_id = 0;
    // One row at a time: the network's new id must be known before its child rows can be inserted.
    s.insert_rows(networks.get(), i, i + 1, tables::network.insert_sql, network_params, &new_net_id);
    copy_network_rows(s, src_net_id, Id(new_net_id), dst_user);
  }

  for (const tables::Table* table : tables::under_user) {
    auto rows = s.read(table->read_sql.data(), text, username.data(), name_length);
    s.insert_each(rows.get(), *table, &dst_user, nullptr);
  }

  // By now every insert has succeeded, since a failure would have thrown before reaching the
  // deletion.
  const Oid type = text;
  const char* value = username.data();
  s.send(true, tables::remove_user_sql.data(), 1, &type, &value, &name_length);
  return s.counts;
}

}  // namespace brindle::bench
