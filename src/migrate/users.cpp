// "User" rows: read one by name, insert one, delete one by name.
#include "migrate/operations.hpp"
#include "migrate/row_reader.hpp"

#include <array>

namespace brindle::migrate {

namespace {

constexpr std::string_view fetch_user_sql = tables::user.read_sql;
constexpr std::string_view insert_user_sql = tables::user.insert_sql;

constexpr std::string_view remove_user_sql = tables::remove_user_sql;

}  // namespace

// No matching row becomes UserNotFound, while a failed query or an unreadable column becomes Db,
// so callers can tell a missing user from a database error.
Outcome<UserRow> fetch_user(pg::Client& client, std::string_view username) {
  const std::array params{pg::param(username)};
  auto result = co_await client.query_opt(fetch_user_sql, params);
  if (!result) co_return std::unexpected(Db{std::move(result.error())});
  if (result->empty()) co_return std::unexpected(UserNotFound{std::string(username)});

  RowReader row((*result)[0]);
  // Once one column fails, the remaining reads give value-initialised fields, so this record may
  // be partly filled until row.error() is checked below.
  UserRow user{
      .username = row.get<std::string>("username"),
      .password = row.get<std::optional<std::string>>("password"),
      .admin = row.get<bool>("admin"),
      .nick = row.get<std::optional<std::string>>("nick"),
      .realname = row.get<std::optional<std::string>>("realname"),
      .enabled = row.get<bool>("enabled"),
      .max_networks = row.get<std::int32_t>("max_networks"),
  };
  if (row.error()) co_return std::unexpected(Db{std::move(*row.error())});
  co_return user;
}

Outcome<std::int32_t> insert_user(pg::Client& client, const UserRow& user) {
  // The order must follow tables::user.columns, since values are bound by position: username is $1
  // and max_networks is $7.
  const std::array params{
      pg::param(user.username), pg::param(user.password), pg::param(user.admin),        pg::param(user.nick),
      pg::param(user.realname), pg::param(user.enabled),  pg::param(user.max_networks),
  };
  auto result = co_await client.query_one(insert_user_sql, params);
  if (!result) co_return std::unexpected(Db{std::move(result.error())});
  // The statement ends in RETURNING id, so the single row holds the id the target gave the user,
  // which the rows copied under it are bound with.
  auto id = (*result)[0].get<std::int32_t>("id");
  if (!id) co_return std::unexpected(Db{std::move(id.error())});
  co_return *id;
}

asio::awaitable<std::expected<void, MigrateError>> remove_user(pg::Client& client,
                                                               std::string_view username) {
  // Only an error is passed on; how many rows the delete matched is not looked at.
  const std::array params{pg::param(username)};
  auto deleted = co_await client.execute(remove_user_sql, params);
  if (!deleted) co_return std::unexpected(Db{std::move(deleted.error())});
  co_return std::expected<void, MigrateError>{};
}

}  // namespace brindle::migrate
