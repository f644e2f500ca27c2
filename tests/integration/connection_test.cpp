// The libpq client against a real server: connecting, errors, value round
// trips, row counts, broken connections, concurrency and cancellation.
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/faults.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle::pg {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::cluster;
using test::run;

using Clock = std::chrono::steady_clock;
using Outcome = std::expected<Result, Error>;

// One database for this file's tests; each test makes its own tables.
const std::string& database() {
  static const std::string name = cluster().create_empty_database();
  return name;
}

Connection open() { return test::connect(database()); }

template <class T>
T value_of(std::expected<T, Error> e) {
  if (!e) throw std::runtime_error(e.error().describe());
  return std::move(*e);
}

// The error of a failed read; a successful one gives a usage error, which no check expects.
template <class T>
Error error_of(const std::expected<T, Error>& e) {
  return e ? Error(ErrorKind::usage, "the read succeeded") : e.error();
}

asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A connection given up mid-statement asks the server to cancel it, so the
// backend ends within a second instead of finishing the statement first
// (ended here if it does not, so that later tests are not slowed down).
void expect_backend_gone(int pid) {
  const bool gone = test::backend_gone_within(cluster(), pid, 1s);
  EXPECT_TRUE(gone) << "backend " << pid << " is still running the abandoned statement";
  if (!gone) test::terminate_backend(cluster(), pid);
}

constexpr Timestamp y2000 = std::chrono::sys_days{std::chrono::year{2000} / 1 / 1};

// ---------------------------------------------------------------------------
// Connecting

TEST(ConnectionConnect, FailuresAreConnectionErrorsThatHideTheConninfo) {
  const struct {
    const char* name;
    const char* conninfo;
    const char* secret;
  } cases[] = {
      {"refused", "host=127.0.0.1 port=1 user=mallory password=sekrit dbname=nowhere", "sekrit"},
      {"refused_uri", "postgresql://mallory:sekrit@127.0.0.1:1/nowhere", "sekrit"},
      {"no_socket_dir", "host=/nonexistent/brindle port=5432 password=sekrit", "sekrit"},
      // libpq would quote the piece after the password here.
      {"unparsable", "host=127.0.0.1 port=1 password=sek rit", "rit"},
      {"unknown_option", "host=127.0.0.1 password=sekrit sekrit_option=1", "sekrit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto conn = run(Connection::connect(c.conninfo));
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_FALSE(conn);
    const Error& e = conn.error();
    EXPECT_EQ(e.kind(), ErrorKind::connection);
    EXPECT_FALSE(e.message().empty());
    EXPECT_NE(e.message().back(), '\n');
    EXPECT_EQ(e.describe().find(c.secret), std::string::npos) << e.describe();
    EXPECT_EQ(e.describe().find(c.conninfo), std::string::npos) << e.describe();
  }
}

TEST(ConnectionConnect, ConnectsAndKnowsItsBackend) {
  Connection c = open();
  EXPECT_TRUE(c.is_open());
  auto pid = value_of(run(c.query_one("SELECT pg_backend_pid() AS pid")))[0].get<std::int32_t>("pid");
  EXPECT_EQ(pid, c.backend_pid());
}

// Parameters beside the connection string: defaults give way to the string,
// overrides do not; an empty value in the string sets nothing (the string is
// expanded by libpq, not edited), and a host list takes them on every host.
TEST(ConnectionConnect, DefaultsAndOverridesGoBesideTheConnectionString) {
  const std::string base = cluster().conninfo(database());
  const std::string hosts = "host='127.0.0.1," + cluster().socket_dir() + "' port=1," +
                            std::to_string(cluster().port()) + " user=postgres dbname=" + database();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::string conninfo;
    Pairs defaults, overrides;
    std::string seen;
  } cases[] = {
      {"default", base, {{"application_name", "fallback"}}, {}, "fallback"},
      {"string_wins", base + " application_name=own", {{"application_name", "fallback"}}, {}, "own"},
      {"override_wins", base + " application_name=own", {}, {{"application_name", "forced"}}, "forced"},
      {"empty_at_the_end",
       base + " application_name=own options=",
       {{"options", "-c work_mem=64MB"}},
       {},
       "own"},
      {"host_list", hosts, {{"application_name", "fallback"}}, {}, "fallback"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = run(Connection::connect(k.conninfo, {.defaults = k.defaults, .overrides = k.overrides}));
    ASSERT_TRUE(c) << c.error().describe();
    auto r = value_of(run(c->query_one("SELECT current_setting('application_name') AS name")));
    EXPECT_EQ(r[0].get<std::string>("name"), k.seen);
  }
}

// libpq closes the refused socket and opens another, which may get the same
// number; the connection still completes.
TEST(ConnectionConnect, FallsThroughToTheNextHost) {
  const std::string conninfo = "host='127.0.0.1," + cluster().socket_dir() + "' port=1," +
                               std::to_string(cluster().port()) + " user=postgres dbname=" + database();
  // Bounded: a socket the reactor no longer watches would wait forever.
  std::optional<std::expected<Connection, Error>> c;
  run([&]() -> asio::awaitable<void> {
    co_await ([&]() -> asio::awaitable<void> { c = co_await Connection::connect(conninfo); }() ||
                           sleep_for(10s));
  }());
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(*c) << c->error().describe();
  EXPECT_TRUE(run((*c)->query_one("SELECT 1 AS one")));
}

// Calls refused before any wait still resume the caller from the executor,
// after work queued before them, never from inside the call.
TEST(ConnectionConnect, RefusedCallsCompleteThroughTheExecutor) {
  Connection closed = open();
  closed.close();
  const std::vector<Param> too_many(65536, param(1));
  const struct {
    const char* name;
    std::function<asio::awaitable<ErrorKind>()> call;
  } cases[] = {
      {"unparsable_conninfo",
       []() -> asio::awaitable<ErrorKind> {
         co_return (co_await Connection::connect("host=x port")).error().kind();
       }},
      {"closed_connection",
       [&]() -> asio::awaitable<ErrorKind> { co_return (co_await closed.query("SELECT 1")).error().kind(); }},
      {"too_many_parameters",
       [&]() -> asio::awaitable<ErrorKind> {
         Connection c = value_of(co_await Connection::connect(cluster().conninfo(database())));
         co_return (co_await c.query("SELECT 1", too_many)).error().kind();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    bool queued_ran = false;
    bool ran_before_completion = false;
    run([&]() -> asio::awaitable<void> {
      auto call = k.call();
      asio::post(co_await asio::this_coro::executor, [&] { queued_ran = true; });
      const ErrorKind kind = co_await std::move(call);
      ran_before_completion = queued_ran;
      EXPECT_NE(kind, ErrorKind::cancelled);
    }());
    EXPECT_TRUE(ran_before_completion);
  }
}

TEST(ConnectionConnect, CancellingAConnectThatGetsNoAnswerReturnsCancelled) {
  // A listener that never accepts: the handshake completes, the server never speaks.
  auto& ctx = test::io_context();
  asio::ip::tcp::acceptor silent(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string conninfo =
      "hostaddr=127.0.0.1 port=" + std::to_string(silent.local_endpoint().port()) + " dbname=x user=x";
  std::optional<std::expected<Connection, Error>> got;
  const auto start = Clock::now();
  run([&]() -> asio::awaitable<void> {
    co_await ([&]() -> asio::awaitable<void> { got = co_await Connection::connect(conninfo); }() ||
                           sleep_for(100ms));
  }());
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::cancelled);
}

// ---------------------------------------------------------------------------
// Server errors

// A fresh database per test, for the tables it makes.
class ConnectionTest : public ::testing::Test {
 protected:
  std::string db = cluster().create_empty_database();
  Connection c = test::connect(db);
};

TEST_F(ConnectionTest, UniqueViolationCarriesTheServerFields) {
  cluster().exec(db,
                 "CREATE TABLE unique_names (id int4 PRIMARY KEY, "
                 "name text CONSTRAINT unique_names_name_key UNIQUE)");
  const std::string insert = "INSERT INTO unique_names (id, name) VALUES ($1, $2)";
  const Param first[] = {param(1), param("alice")};
  const Param second[] = {param(2), param("alice")};
  EXPECT_EQ(run(c.execute(insert, first)), 1u);
  auto dup = run(c.execute(insert, second));
  ASSERT_FALSE(dup);
  const Error& e = dup.error();
  EXPECT_EQ(e.kind(), ErrorKind::server);
  EXPECT_EQ(e.sqlstate(), "23505");
  EXPECT_EQ(e.severity(), "ERROR");
  EXPECT_EQ(e.constraint_name(), "unique_names_name_key");
  EXPECT_EQ(e.table_name(), "unique_names");
  EXPECT_EQ(e.fields().schema, "public");
  EXPECT_EQ(e.detail(), "Key (name)=(alice) already exists.");
  // The description names the constraint but not the row's values.
  EXPECT_EQ(e.describe().find("alice"), std::string::npos) << e.describe();
  EXPECT_NE(e.describe().find("unique_names_name_key"), std::string::npos) << e.describe();
  EXPECT_NE(e.message().find("duplicate key"), std::string_view::npos);
  EXPECT_FALSE(e.fields().source_file.empty());
  EXPECT_FALSE(e.fields().source_line.empty());
  EXPECT_FALSE(e.fields().source_function.empty());
  // The connection carries on.
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(
      value_of(run(c.query_one("SELECT count(*)::int4 AS n FROM unique_names")))[0].get<std::int32_t>("n"),
      1);
}

TEST_F(ConnectionTest, ServerErrorFieldsArriveWhole) {
  cluster().exec(db,
                 "CREATE TABLE not_null_ids (id int4 NOT NULL);"
                 "CREATE DOMAIN positive_int AS int4 CHECK (VALUE > 0)");
  const struct {
    const char* name;
    const char* sql;
    ErrorFields want;  // fields left empty are not checked
  } cases[] = {
      {"syntax_error_position", "SELECT (1", {.sqlstate = "42601", .position = "10"}},
      {"raise_with_detail_and_hint",
       "DO $$ BEGIN RAISE EXCEPTION 'boom' USING DETAIL = 'the detail', HINT = 'the hint', "
       "ERRCODE = 'P0001'; END $$",
       {.sqlstate = "P0001",
        .message = "boom",
        .detail = "the detail",
        .hint = "the hint",
        .context = "PL/pgSQL function inline_code_block line 1 at RAISE"}},
      {"internal_query",
       "DO $$ BEGIN EXECUTE 'SELECT (1'; END $$",
       {.sqlstate = "42601", .internal_position = "10", .internal_query = "SELECT (1"}},
      {"not_null_column",
       "INSERT INTO not_null_ids (id) VALUES (NULL)",
       {.sqlstate = "23502", .schema = "public", .table = "not_null_ids", .column = "id"}},
      {"domain_check",
       "SELECT (-1)::positive_int",
       {.sqlstate = "23514",
        .schema = "public",
        .datatype = "positive_int",
        .constraint = "positive_int_check"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = run(c.query(k.sql));
    ASSERT_FALSE(r);
    const Error& e = r.error();
    const ErrorFields& got = e.fields();
    EXPECT_EQ(e.kind(), ErrorKind::server);
    EXPECT_EQ(got.severity, "ERROR");
    EXPECT_FALSE(got.message.empty());
    const std::pair<const std::string&, const std::string&> pairs[] = {
        {k.want.sqlstate, got.sqlstate},
        {k.want.message, got.message},
        {k.want.detail, got.detail},
        {k.want.hint, got.hint},
        {k.want.position, got.position},
        {k.want.internal_position, got.internal_position},
        {k.want.internal_query, got.internal_query},
        {k.want.context, got.context},
        {k.want.schema, got.schema},
        {k.want.table, got.table},
        {k.want.column, got.column},
        {k.want.datatype, got.datatype},
        {k.want.constraint, got.constraint},
    };
    for (const auto& [want, have] : pairs)
      if (!want.empty()) {
        EXPECT_EQ(have, want);
      }
  }
  EXPECT_TRUE(c.is_open());
}

TEST_F(ConnectionTest, ResultsCarryTheServersCommandTag) {
  cluster().exec(db, "CREATE TABLE tagged (id int4 PRIMARY KEY)");
  const struct {
    const char* sql;
    const char* tag;
  } steps[] = {
      {"INSERT INTO tagged VALUES (1), (2)", "INSERT 0 2"},
      {"SELECT id FROM tagged", "SELECT 2"},
      {"BEGIN", "BEGIN"},
      {"UPDATE tagged SET id = id + 10", "UPDATE 2"},
      {"COMMIT", "COMMIT"},
      // The COMMIT of a failed transaction succeeds with the tag ROLLBACK.
      {"BEGIN", "BEGIN"},
      {"DELETE FROM tagged WHERE id = 11", "DELETE 1"},
      {"SELECT 1/0", nullptr},
      {"COMMIT", "ROLLBACK"},
  };
  for (const auto& k : steps) {
    SCOPED_TRACE(k.sql);
    auto r = run(c.query(k.sql));
    if (k.tag == nullptr) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->command_tag(), k.tag);
  }
  EXPECT_EQ(Result().command_tag(), "");
  EXPECT_EQ(value_of(run(c.query_one("SELECT count(*)::int4 AS n FROM tagged")))[0].get<std::int32_t>("n"),
            2);
}

TEST_F(ConnectionTest, StatementsThisClientDoesNotRun) {
  const struct {
    const char* name;
    std::string sql;
    ErrorKind kind;
    bool stays_open;
  } cases[] = {
      {"empty", "", ErrorKind::usage, true},
      {"nul_byte", std::string("SELECT 1\0 AS x", 14), ErrorKind::usage, true},
      {"two_statements", "SELECT 1; SELECT 2", ErrorKind::server, true},
      // Closes: the session is left inside a COPY.
      {"copy", "COPY (SELECT 1) TO STDOUT", ErrorKind::usage, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Connection conn = open();
    auto r = run(conn.query(k.sql));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), k.kind) << r.error().describe();
    EXPECT_EQ(conn.is_open(), k.stays_open);
    if (k.stays_open) {
      EXPECT_TRUE(run(conn.query_one("SELECT 1 AS one")));
    }
  }
}

// ---------------------------------------------------------------------------
// Values

// `SELECT $1::<type> AS v` and the value read back.
template <class T>
asio::awaitable<std::expected<T, Error>> echo(Connection& c, std::string type, const T& v) {
  const Param p[] = {param(v)};
  auto r = co_await c.query_one("SELECT $1::" + type + " AS v", p);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return (*r)[0].template get<T>("v");
}

Bytes all_byte_values() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::byte>(i);
  return b;
}

TEST_F(ConnectionTest, EveryValueTypeRoundTrips) {
  run([&]() -> asio::awaitable<void> {
    for (std::string s : {std::string(), std::string("héllo wörld"), std::string("it's a \\ $1 \"test\""),
                          std::string(100'000, 'x')}) {
      EXPECT_EQ(co_await echo(c, "text", s), s);
      EXPECT_EQ(co_await echo(c, "varchar", s), s);
    }
    for (std::int32_t i :
         {0, -1, 1, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()})
      EXPECT_EQ(co_await echo(c, "int4", i), i);
    for (bool b : {true, false}) EXPECT_EQ(co_await echo(c, "bool", b), b);
    const Timestamp stamps[] = {y2000,
                                y2000 + 1us,
                                y2000 - 1us,
                                Timestamp{} - 24h - 7us,
                                std::chrono::sys_days{std::chrono::year{2024} / 2 / 29} + 13h + 123'456us,
                                timestamp_infinity,
                                timestamp_minus_infinity};
    for (Timestamp t : stamps) EXPECT_EQ(co_await echo(c, "timestamptz", t), t);
    for (const Bytes& b : {all_byte_values(), Bytes()}) EXPECT_EQ(co_await echo(c, "bytea", b), b);
    const Bytes big(8 << 20, std::byte{0xa5});  // large enough to need several writes
    EXPECT_EQ(co_await echo(c, "bytea", big), big);
  }());
}

TEST_F(ConnectionTest, NullAndEmptyStayApart) {
  run([&]() -> asio::awaitable<void> {
    const std::optional<std::string> texts[] = {std::nullopt, std::string()};
    for (const auto& t : texts) {
      const Param p[] = {param(t)};
      auto r = value_of(co_await c.query_one("SELECT $1::text IS NULL AS is_null, $1::text AS v", p));
      EXPECT_EQ(r[0].get<bool>("is_null"), !t.has_value());
      EXPECT_EQ(r[0].get<std::optional<std::string>>("v").value(), t);
    }
    const std::optional<Bytes> blobs[] = {std::nullopt, Bytes()};
    for (const auto& b : blobs) {
      const Param p[] = {param(b)};
      auto r = value_of(co_await c.query_one("SELECT $1::bytea IS NULL AS is_null, $1::bytea AS v", p));
      EXPECT_EQ(r[0].get<bool>("is_null"), !b.has_value());
      EXPECT_EQ(r[0].get<std::optional<Bytes>>("v").value(), b);
    }
  }());
}

// The server reads the bound values as the values they stand for, and its
// own values read back as what they are.
TEST_F(ConnectionTest, ValuesMeanTheSameOnBothSides) {
  run([&]() -> asio::awaitable<void> {
    const Bytes bytes = all_byte_values();
    std::string hex;
    for (int i = 0; i < 256; ++i) hex += "0123456789abcdef"[i / 16], hex += "0123456789abcdef"[i % 16];
    const Param p[] = {param(std::numeric_limits<std::int32_t>::min()),
                       param(true),
                       param(y2000 - 1us),
                       param(timestamp_infinity),
                       param(bytes),
                       param("héllo"),
                       param(hex)};
    auto r = value_of(co_await c.query_one(
        "SELECT $1::int4 = -2147483648 AS int_ok, $2::bool IS TRUE AS bool_ok, "
        "$3::timestamptz = '1999-12-31 23:59:59.999999+00' AS before_ok, "
        "$4::timestamptz = 'infinity' AS inf_ok, encode($5::bytea, 'hex') = $7 AS bytes_ok, "
        "$6::text = 'héllo' AS text_ok",
        p));
    for (const char* col : {"int_ok", "bool_ok", "before_ok", "inf_ok", "bytes_ok", "text_ok"})
      EXPECT_EQ(r[0].get<bool>(col), true) << col;

    auto s = value_of(co_await c.query_one(
        "SELECT '2000-01-01 00:00:00.000001+00'::timestamptz AS micro, "
        "'-infinity'::timestamptz AS minus_inf, '\\x00ff'::bytea AS b, (-2147483648)::int4 AS i, "
        "''::text AS empty, NULL::text AS nothing"));
    EXPECT_EQ(s[0].get<Timestamp>("micro"), y2000 + 1us);
    EXPECT_EQ(s[0].get<Timestamp>("minus_inf"), timestamp_minus_infinity);
    EXPECT_EQ(s[0].get<Bytes>("b"), (Bytes{std::byte{0}, std::byte{0xff}}));
    EXPECT_EQ(s[0].get<std::int32_t>("i"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(s[0].get<std::optional<std::string>>("empty").value(), std::optional<std::string>(""));
    EXPECT_EQ(s[0].get<std::optional<std::string>>("nothing").value(), std::nullopt);
  }());
}

TEST_F(ConnectionTest, StringTypesReadAsStringsAndOtherTypesDoNot) {
  auto r =
      value_of(run(c.query_one("SELECT 'x'::varchar AS v, 'ab'::char(3) AS b, 1::int8 AS big, 1::int4 AS n, "
                               "'2000-01-01'::timestamp AS local")));
  EXPECT_EQ(r[0].get<std::string>("v"), "x");
  EXPECT_EQ(r[0].get<std::string>("b"), "ab ");
  const struct {
    const char* column;
    Error error;
  } cases[] = {
      {"big", error_of(r[0].get<std::int32_t>("big"))},
      {"n", error_of(r[0].get<std::string>("n"))},
      {"local", error_of(r[0].get<Timestamp>("local"))},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.column);
    EXPECT_EQ(k.error.kind(), ErrorKind::decoding);
    EXPECT_EQ(k.error.column_name(), k.column);
  }
}

TEST_F(ConnectionTest, InsertedRowsReadBackByName) {
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await c.execute(
                  "CREATE TABLE people (id serial PRIMARY KEY, name text NOT NULL, nick text, "
                  "active bool NOT NULL, seen timestamptz, avatar bytea, score int4, label varchar(10))"),
              0u);
    const std::string insert =
        "INSERT INTO people (name, nick, active, seen, avatar, score, label) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)";
    const Timestamp seen = y2000 + 86'400s + 42us;
    const Bytes avatar = all_byte_values();
    const Param alice[] = {param("alice"), param(std::optional<std::string>()),
                           param(true),    param(seen),
                           param(avatar),  param(7),
                           param("a")};
    const Param bob[] = {param("bob"),
                         param(""),
                         param(false),
                         Param::null(oid::timestamptz),
                         Param::null(oid::bytea),
                         Param::null(oid::int4),
                         param("b")};
    EXPECT_EQ(co_await c.execute(insert, alice), 1u);
    EXPECT_EQ(co_await c.execute(insert, bob), 1u);

    auto rows = value_of(co_await c.query(
        "SELECT id, name, nick, active, seen, avatar, score, label FROM people ORDER BY id"));
    if (rows.size() != 2) {
      ADD_FAILURE() << "got " << rows.size() << " rows";
      co_return;
    }
    EXPECT_EQ(rows[0].get<std::int32_t>("id"), 1);
    EXPECT_EQ(rows[0].get<std::string>("name"), "alice");
    EXPECT_EQ(rows[0].get<std::optional<std::string>>("nick").value(), std::nullopt);
    EXPECT_EQ(rows[0].get<bool>("active"), true);
    EXPECT_EQ(rows[0].get<std::optional<Timestamp>>("seen").value(), seen);
    EXPECT_EQ(rows[0].get<std::optional<Bytes>>("avatar").value(), avatar);
    EXPECT_EQ(rows[0].get<std::optional<std::int32_t>>("score").value(), 7);
    EXPECT_EQ(rows[0].get<std::string>("label"), "a");
    EXPECT_EQ(rows[1].get<std::string>("name"), "bob");
    EXPECT_EQ(rows[1].get<std::optional<std::string>>("nick").value(), std::optional<std::string>(""));
    EXPECT_EQ(rows[1].get<bool>("active"), false);
    EXPECT_EQ(rows[1].get<std::optional<Timestamp>>("seen").value(), std::nullopt);
    EXPECT_EQ(rows[1].get<std::optional<Bytes>>("avatar").value(), std::nullopt);
    EXPECT_EQ(rows[1].get<std::optional<std::int32_t>>("score").value(), std::nullopt);

    EXPECT_EQ(co_await c.execute("UPDATE people SET score = 1"), 2u);
    const Param nobody[] = {param("nobody")};
    EXPECT_EQ(co_await c.execute("DELETE FROM people WHERE name = $1", nobody), 0u);
    EXPECT_EQ(co_await c.execute("SELECT * FROM people"), 2u);
  }());
}

TEST_F(ConnectionTest, RowCountsAreChecked) {
  cluster().exec(db, "CREATE TABLE two_rows (n int4); INSERT INTO two_rows VALUES (1), (2)");
  const struct {
    const char* name;
    std::function<asio::awaitable<Outcome>(Connection&)> call;
    std::optional<std::size_t> rows;  // nullopt: a row_count error
  } cases[] = {
      {"one_of_none", [](Connection& k) { return k.query_one("SELECT n FROM two_rows WHERE n = 0"); }, {}},
      {"one_of_two", [](Connection& k) { return k.query_one("SELECT n FROM two_rows"); }, {}},
      {"one_of_one", [](Connection& k) { return k.query_one("SELECT n FROM two_rows WHERE n = 1"); }, 1},
      {"opt_of_two", [](Connection& k) { return k.query_opt("SELECT n FROM two_rows"); }, {}},
      {"opt_of_none", [](Connection& k) { return k.query_opt("SELECT n FROM two_rows WHERE n = 0"); }, 0},
      {"opt_of_one", [](Connection& k) { return k.query_opt("SELECT n FROM two_rows WHERE n = 2"); }, 1},
      {"query_of_two", [](Connection& k) { return k.query("SELECT n FROM two_rows"); }, 2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = run(k.call(c));
    if (k.rows) {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(r->size(), *k.rows);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::row_count);
    }
  }
}

TEST_F(ConnectionTest, ParameterCountsUpToTheProtocolLimit) {
  // More than fit the stack arrays.
  std::vector<Param> forty;
  std::string sum = "SELECT 0";
  for (int i = 1; i <= 40; ++i) {
    forty.push_back(param(i));
    sum += " + $" + std::to_string(i) + "::int4";
  }
  EXPECT_EQ(value_of(run(c.query_one(sum + " AS s", forty)))[0].get<std::int32_t>("s"), 820);

  std::vector<Param> most(65535, param(3));
  EXPECT_EQ(value_of(run(c.query_one("SELECT $65535::int4 AS v", most)))[0].get<std::int32_t>("v"), 3);

  most.push_back(param(4));
  auto over = run(c.query("SELECT 1", most));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::usage);
  EXPECT_TRUE(c.is_open());
  EXPECT_TRUE(run(c.query_one("SELECT 1 AS one")));
}

TEST_F(ConnectionTest, LargeResultArrivesWhole) {
  auto r = value_of(run(c.query("SELECT g AS n, repeat('x', 20) AS s FROM generate_series(1, 100000) g")));
  ASSERT_EQ(r.size(), 100'000u);
  bool in_order = true;
  for (const Row row : r) {
    in_order = in_order && row.get<std::int32_t>("n") == row.index() + 1 &&
               row.get<std::string_view>("s") == std::string_view("xxxxxxxxxxxxxxxxxxxx");
  }
  EXPECT_TRUE(in_order);
}

TEST_F(ConnectionTest, ServerNoticesAreNotPrinted) {
  ::testing::internal::CaptureStderr();
  auto r = run(c.execute("DO $$ BEGIN RAISE NOTICE 'a notice'; RAISE WARNING 'a warning'; END $$"));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r);
  EXPECT_EQ(printed, "");
}

// ---------------------------------------------------------------------------
// Broken connections

TEST_F(ConnectionTest, KilledBackendBreaksTheConnection) {
  Connection killer = open();
  const Param pid[] = {param(c.backend_pid())};
  // Waits up to 5 s for the backend to exit.
  auto killed = value_of(run(killer.query_one("SELECT pg_terminate_backend($1, 5000) AS ok", pid)));
  ASSERT_EQ(killed[0].get<bool>("ok"), true);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = run(c.query("SELECT 1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::connection) << r.error().describe();
    EXPECT_FALSE(c.is_open());
  }
  EXPECT_EQ(c.backend_pid(), 0);
}

// ---------------------------------------------------------------------------
// Concurrency

TEST(ConnectionConcurrency, ConnectionsOnOneContextEachGetTheirOwnResults) {
  constexpr int connections = 8;
  constexpr int statements = 25;
  std::vector<Connection> conns;
  for (int i = 0; i < connections; ++i) conns.push_back(open());

  auto& ctx = test::io_context();
  std::vector<int> matched(connections, 0);
  std::vector<std::string> failures;
  auto worker = [&](std::size_t i) -> asio::awaitable<void> {
    for (int k = 0; k < statements; ++k) {
      const std::int32_t n = static_cast<std::int32_t>(i) * 1000 + k;
      const Param p[] = {param(n)};
      auto r = co_await conns[i].query_one(
          "SELECT $1::int4 AS n, pg_backend_pid() AS pid, pg_sleep(0.001)::text AS slept", p);
      if (!r) {
        failures.push_back(r.error().describe());
        continue;
      }
      if ((*r)[0].get<std::int32_t>("n") == n && (*r)[0].get<std::int32_t>("pid") == conns[i].backend_pid())
        ++matched[i];
    }
  };
  for (std::size_t i = 0; i < connections; ++i) {
    asio::co_spawn(ctx, worker(i), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  ctx.restart();
  ctx.run();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(matched, std::vector<int>(connections, statements));
}

// A statement waiting on the server leaves the thread free: the statement
// that releases it runs on the same context meanwhile.
TEST(ConnectionConcurrency, AWaitingStatementDoesNotBlockTheThread) {
  Connection holder = open();
  Connection waiter = open();
  ASSERT_TRUE(run(holder.query("SELECT pg_advisory_lock(4242)")));
  const Param pid[] = {param(waiter.backend_pid())};
  std::optional<Outcome> waited;
  run([&]() -> asio::awaitable<void> {
    auto wait = [&]() -> asio::awaitable<void> {
      waited = co_await waiter.query("SELECT pg_advisory_lock(4242)");
    };
    auto release = [&]() -> asio::awaitable<void> {
      // Until the waiter is blocked on the lock, then unlock.
      for (;;) {
        auto r = co_await holder.query_one(
            "SELECT count(*)::int4 AS n FROM pg_locks WHERE pid = $1 AND NOT granted", pid);
        if (!r || value_of(std::move(r))[0].get<std::int32_t>("n") == 1) break;
        co_await sleep_for(10ms);
      }
      co_await holder.query("SELECT pg_advisory_unlock(4242)");
    };
    co_await (wait() && release());
  }());
  ASSERT_TRUE(waited.has_value());
  EXPECT_TRUE(*waited) << waited->error().describe();
}

TEST_F(ConnectionTest, ASecondStatementWhileOneIsOutstandingIsRefused) {
  std::optional<Outcome> first, second;
  run([&]() -> asio::awaitable<void> {
    auto slow = [&]() -> asio::awaitable<void> { first = co_await c.query("SELECT pg_sleep(0.2)"); };
    auto eager = [&]() -> asio::awaitable<void> { second = co_await c.query("SELECT 2"); };
    co_await (slow() && eager());
  }());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first);
  ASSERT_FALSE(*second);
  EXPECT_EQ(second->error().kind(), ErrorKind::usage);
  EXPECT_TRUE(c.is_open());
  EXPECT_EQ(value_of(run(c.query_one("SELECT 3 AS v")))[0].get<std::int32_t>("v"), 3);
}

// ---------------------------------------------------------------------------
// Cancellation and lifetimes

TEST_F(ConnectionTest, CancelledStatementReturnsPromptlyAndClosesTheConnection) {
  const int pid = c.backend_pid();
  std::optional<Outcome> got;
  const auto start = Clock::now();
  run([&]() -> asio::awaitable<void> {
    auto sleeper = [&]() -> asio::awaitable<void> { got = co_await c.query("SELECT pg_sleep(10)"); };
    co_await (sleeper() || sleep_for(100ms));
  }());
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind(), ErrorKind::cancelled);
  EXPECT_FALSE(c.is_open());
  auto later = run(c.query("SELECT 1"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), ErrorKind::usage);
  expect_backend_gone(pid);
}

TEST(ConnectionLifetime, ClosingOrDestroyingMidStatementCancelsIt) {
  const struct {
    const char* name;
    void (*end)(std::optional<Connection>& c, Connection& spare);
  } cases[] = {
      {"close", [](std::optional<Connection>& c, Connection&) { c->close(); }},
      {"destroy", [](std::optional<Connection>& c, Connection&) { c.reset(); }},
      {"move_over", [](std::optional<Connection>& c, Connection& spare) { *c = std::move(spare); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::optional<Connection> c = open();
    Connection spare = open();
    const int pid = c->backend_pid();
    Connection& conn = *c;
    std::optional<Outcome> got;
    const auto start = Clock::now();
    run([&]() -> asio::awaitable<void> {
      auto sleeper = [&]() -> asio::awaitable<void> { got = co_await conn.query("SELECT pg_sleep(10)"); };
      auto ender = [&]() -> asio::awaitable<void> {
        co_await sleep_for(100ms);
        k.end(c, spare);
      };
      co_await (sleeper() && ender());
    }());
    EXPECT_LT(Clock::now() - start, 5s);
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().kind(), ErrorKind::cancelled);
    if (c && std::string_view(k.name) == "close") {
      EXPECT_FALSE(c->is_open());
    }
    if (c && std::string_view(k.name) == "move_over") {
      EXPECT_TRUE(run(c->query_one("SELECT 1 AS one")));
    }
    expect_backend_gone(pid);
  }
}

// Inside a pipeline, with statements queued behind the running one.
TEST(ConnectionLifetime, ClosingMidPipelineCancelsWhatTheServerRuns) {
  Connection c = open();
  const int pid = c.backend_pid();
  ASSERT_TRUE(c.begin_pipeline());
  run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 5; ++i) (void)co_await c.execute("SELECT pg_sleep(3)");
    auto waiter = [&]() -> asio::awaitable<void> { (void)co_await c.end_pipeline(); };
    co_await (waiter() || sleep_for(200ms));
  }());
  EXPECT_FALSE(c.is_open());
  expect_backend_gone(pid);
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// Destroying the coroutine frame while it waits on the socket closes the
// connection once: no descriptor is left open.
TEST(ConnectionLifetime, DestroyingTheAwaitingCoroutineReleasesEverything) {
  const std::string conninfo = cluster().conninfo(database());
  const std::size_t before = open_descriptors();
  bool started = false, finished = false;
  int pid = 0;
  {
    auto task = [&]() -> asio::awaitable<void> {
      Connection c = value_of(co_await Connection::connect(conninfo));
      started = true;
      pid = c.backend_pid();
      co_await c.query("SELECT pg_sleep(10)");
      finished = true;
    };
    asio::io_context ctx;
    asio::co_spawn(ctx, task(), [](std::exception_ptr) {});
    // Until the statement is waiting, then drop the context with the frame in it.
    while (!started) ctx.run_one();
    ctx.run_for(100ms);
  }
  EXPECT_TRUE(started);
  EXPECT_FALSE(finished);
  EXPECT_EQ(open_descriptors(), before);
  expect_backend_gone(pid);
}

TEST(ConnectionLifetime, AMovedConnectionWorks) {
  Connection a = open();
  const int pid = a.backend_pid();
  Connection b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(a.backend_pid(), 0);
  auto refused = run(a.query("SELECT 1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::usage);

  EXPECT_TRUE(b.is_open());
  EXPECT_EQ(b.backend_pid(), pid);
  EXPECT_EQ(value_of(run(b.query_one("SELECT pg_backend_pid() AS pid")))[0].get<std::int32_t>("pid"), pid);

  Connection d = open();
  d = std::move(b);
  EXPECT_EQ(d.backend_pid(), pid);
  EXPECT_TRUE(run(d.query_one("SELECT 1 AS one")));
}

}  // namespace
}  // namespace brindle::pg
