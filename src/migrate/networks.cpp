// "Network" rows: read all of one user's, insert one under a given user id.
#include "migrate/operations.hpp"
#include "migrate/row_reader.hpp"

#include <array>

namespace brindle::migrate {

namespace {

constexpr std::string_view fetch_networks_sql = tables::network.read_sql;
constexpr std::string_view insert_network_sql = tables::network.insert_sql;

// The cast column's name is the server's choice, so it is read by position.
constexpr int sasl_mechanism_position = static_cast<int>(tables::read_position(tables::network, 9));
// Ties index 9 to the enumerated column: if a catalogue change puts a column of another type
// there, the build stops instead of the wrong value being read.
static_assert(tables::network.columns[9].type == tables::Type::sasl_mechanism);

using OptString = std::optional<std::string>;

}  // namespace

// Reads the whole result into memory before returning, so the caller can use the connection for
// the copies that follow. No rows gives an empty vector, not an error.
Outcome<std::vector<NetworkRow>> fetch_networks(pg::Client& client, std::string_view username) {
  const std::array params{pg::param(username)};
  auto result = co_await client.query(fetch_networks_sql, params);
  if (!result) co_return std::unexpected(Db{std::move(result.error())});

  std::vector<NetworkRow> networks;
  networks.reserve(result->size());
  for (const pg::Row raw : *result) {
    RowReader row(raw);
    // Fields are taken by column name except sasl_mechanism, so only that one depends on its
    // position in the read statement.
    NetworkRow net{
        .id = row.get<std::int32_t>("id"),
        .name = row.get<OptString>("name"),
        .addr = row.get<std::string>("addr"),
        .nick = row.get<OptString>("nick"),
        .username = row.get<OptString>("username"),
        .realname = row.get<OptString>("realname"),
        .certfp = row.get<OptString>("certfp"),
        .pass = row.get<OptString>("pass"),
        .connect_commands = row.get<OptString>("connect_commands"),
        .sasl_mechanism = row.at<OptString>(sasl_mechanism_position),
        .sasl_plain_username = row.get<OptString>("sasl_plain_username"),
        .sasl_plain_password = row.get<OptString>("sasl_plain_password"),
        .sasl_external_cert = row.get<std::optional<pg::Bytes>>("sasl_external_cert"),
        .sasl_external_key = row.get<std::optional<pg::Bytes>>("sasl_external_key"),
        .auto_away = row.get<bool>("auto_away"),
        .enabled = row.get<bool>("enabled"),
    };
    // One check after all the fields covers the whole row, before its values are used. A row that
    // fails to read ends the call, and the networks gathered so far are dropped.
    if (row.error()) co_return std::unexpected(Db{std::move(*row.error())});
    networks.push_back(std::move(net));
  }
  co_return networks;
}

// Binds every field except net.id, which belongs to the source. The returned id is the one
// copy_network hands to the copiers for the rows under this network.
Outcome<std::int32_t> insert_network(pg::Client& client, std::int32_t user_id, const NetworkRow& net) {
  // Parameters are bound by position, so this order must match the insert statement's
  // placeholders. Many neighbours share a type, so the compiler would not notice two of them
  // swapped.
  const std::array params{
      pg::param(user_id),
      pg::param(net.name),
      pg::param(net.addr),
      pg::param(net.nick),
      pg::param(net.username),
      pg::param(net.realname),
      pg::param(net.certfp),
      pg::param(net.pass),
      pg::param(net.connect_commands),
      pg::param(net.sasl_mechanism),  // text; the statement casts it to sasl_mechanism
      pg::param(net.sasl_plain_username),
      pg::param(net.sasl_plain_password),
      pg::param(net.sasl_external_cert),
      pg::param(net.sasl_external_key),
      pg::param(net.auto_away),
      pg::param(net.enabled),
  };
  auto result = co_await client.query_one(insert_network_sql, params);
  if (!result) co_return std::unexpected(Db{std::move(result.error())});
  // Reading the id can fail after the insert itself has succeeded; that too is reported as a
  // database error.
  auto id = (*result)[0].get<std::int32_t>("id");
  if (!id) co_return std::unexpected(Db{std::move(id.error())});
  co_return *id;
}

}  // namespace brindle::migrate
