// GET /api/bouncers (the watcher's last checks, no query), GET
// /api/bouncers/{name} (one page of its users, one statement) and GET
// /api/bouncers/{name}/users/{username} (one user, one round trip).
#include "gantry/context.hpp"
#include "gantry/json.hpp"
#include "gantry/soju_db.hpp"
#include "gantry/within.hpp"

#include <charconv>

namespace gantry::routes {
namespace {

namespace pg = brindle::pg;

Response unknown_bouncer(const std::string& name) {
  return problem(http::status::not_found, "no bouncer is named \"" + name + "\"");
}

Response database_failed(const Bouncer& b, const pg::Error& e) {
  return problem(http::status::bad_gateway, "bouncer " + b.name + "'s database: " + e.describe());
}

// Connects, runs `read` on the session, and bounds both by the request timeout.
template <class T, class Read>
asio::awaitable<std::expected<T, pg::Error>> on_database(Context& c, const Bouncer& b, Read read) {
  // Connecting has the watcher's timeout to itself, while the whole of connecting and reading has
  // the request's. The lambda is a named local because its coroutine reaches the captures through
  // it, and it must outlive the wait. The connection belongs to that coroutine and goes when it
  // ends.
  auto work = [&]() -> asio::awaitable<std::expected<T, pg::Error>> {
    auto conn = co_await soju_migrate::connect_soju_db(b, c.config.watcher_timeout);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return co_await read(*conn);
  };
  // A named argument: GCC 12 may destroy a coroutine's temporary argument twice.
  const pg::Error late(pg::ErrorKind::cancelled, "no answer within " + duration_text(c.request_timeout));
  co_return co_await within(work(), c.request_timeout, late);
}

// A key without a value gives an empty string, not nullopt, so "?limit" is refused as a number
// instead of taking the default.
std::optional<std::string> query_value(const Call& call, std::string_view key) {
  auto it = call.query.find(key);
  if (it == call.query.end()) return std::nullopt;
  return std::string((*it).value);
}

}  // namespace

namespace dashboard {

asio::awaitable<Answer> get_bouncer_stats(Context& c, Call&) { co_return c.board.bouncers_answer(); }

}  // namespace dashboard

namespace bouncer {

asio::awaitable<Response> get_bouncer_details(Context& c, Call& call) {
  const Bouncer* b = c.config.find_bouncer(call.params[0]);
  if (b == nullptr) co_return unknown_bouncer(call.params[0]);
  int limit = default_page_size;
  if (auto text = query_value(call, "limit")) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
    // from_chars stops at the first character that is not a digit, so the end must be checked too:
    // "20x" parses as 20 but leaves "x". An overflowing number sets ec, and an empty text does as
    // well.
    if (ec != std::errc() || end != text->data() + text->size() || limit < 1 || limit > max_page_size)
      co_return problem(http::status::bad_request,
                        "limit must be a whole number from 1 to " + std::to_string(max_page_size));
  }
  const std::optional<std::string> after = query_value(call, "after");
  auto status = c.board.find(b->name);
  // The last check's facts say whether the history is to be read, so without them the request ends
  // here, before a connection is made.
  if (!status || !status->facts)
    co_return problem(http::status::service_unavailable,
                      "bouncer " + b->name + "'s database has not answered a check yet");
  const bool history = status->facts->history;
  // The lambda refers to locals of this coroutine, which stay in place while it waits.
  auto page = co_await on_database<UsersPage>(
      c, *b, [&](pg::Connection& db) { return read_users_page(db, history, after, limit); });
  if (!page) co_return database_failed(*b, page.error());
  // The status comes from the board's last check and the users from the query just made, so the
  // two may describe slightly different moments.
  nlohmann::json doc = to_json(*status);
  nlohmann::json users = nlohmann::json::array();
  for (const auto& u : page->users) users.push_back(to_json(u));
  doc["users"] = std::move(users);
  // The field is present on the last page too, as null.
  doc["next"] = page->next ? nlohmann::json(*page->next) : nlohmann::json(nullptr);
  co_return json_response(http::status::ok, doc);
}

asio::awaitable<Response> get_user(Context& c, Call& call) {
  const Bouncer* b = c.config.find_bouncer(call.params[0]);
  if (b == nullptr) co_return unknown_bouncer(call.params[0]);
  auto status = c.board.find(b->name);
  if (!status || !status->facts)
    co_return problem(http::status::service_unavailable,
                      "bouncer " + b->name + "'s database has not answered a check yet");
  const bool history = status->facts->history;
  const std::string& username = call.params[1];
  // Two layers of result: the outer one holds a database error and becomes a 502, the inner one is
  // empty when the query worked but found no such user and becomes a 404.
  auto user = co_await on_database<std::optional<UserDetail>>(
      c, *b, [&](pg::Connection& db) { return read_user(db, history, username); });
  if (!user) co_return database_failed(*b, user.error());
  if (!*user)
    co_return problem(http::status::not_found, "bouncer " + b->name + " has no user \"" + username + "\"");
  nlohmann::json doc = to_json(**user);
  doc["bouncer"] = b->name;
  co_return json_response(http::status::ok, doc);
}

}  // namespace bouncer
}  // namespace gantry::routes
