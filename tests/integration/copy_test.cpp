// COPY streams against the real server: piping COPY TO STDOUT into COPY FROM
// STDIN in text and binary form, server errors on either side, refusals,
// abandonment and cancellation.
#include "support/cluster.hpp"
#include "support/connect.hpp"
#include "support/deadline.hpp"
#include "support/run.hpp"

#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
using pg::CopyIn;
using pg::CopyOut;
using pg::ErrorKind;
using ::testing::HasSubstr;

// The primary key gives the constraint its default name copied_pkey, which the duplicate-id case
// expects in the server's error. The other columns accept NULL, so a test can send just the id
// column.
constexpr std::string_view table_sql = R"(
CREATE TABLE copied (id int PRIMARY KEY, t text, b bytea, at timestamptz, big text);
)";

// Rows that a careless COPY would damage: NULL beside '', tabs, newlines,
// backslashes, every byte value, microseconds, infinities, and a row larger
// than one chunk.
constexpr std::string_view fill_sql = R"(
INSERT INTO copied
SELECT g,
       CASE g % 5 WHEN 0 THEN NULL WHEN 1 THEN '' ELSE E'tab\there\nnew\\line ' || g END,
       CASE WHEN g % 7 = 0 THEN NULL ELSE decode(lpad(to_hex(g % 256), 2, '0') || '00ff5c0a', 'hex') END,
       CASE g % 9 WHEN 0 THEN 'infinity' WHEN 1 THEN '-infinity'
            ELSE timestamptz '2024-02-29 23:59:59.999999+00' + g * interval '1 microsecond' END,
       CASE WHEN g = 77 THEN repeat('x', 200000) END
FROM generate_series(1, 5000) g;
)";

// Gives every caller a database of its own, so rows, constraints or failures in one test can't
// reach another. With filled false the table exists but is empty, as a COPY target needs to be to
// avoid duplicate ids.
std::string fresh_database_with_table(bool filled) {
  auto& c = cluster();
  const auto db = c.create_empty_database();
  c.exec(db, table_sql);
  if (filled) c.exec(db, fill_sql);
  return db;
}

// Casting to text and ordering by id lets two databases be compared row by row. The md5 stands in
// for the 200000-character value of row 77, so a mismatch doesn't print it; for the other rows it
// is NULL.
constexpr std::string_view every_row = "SELECT id, t, b::text, at::text, md5(big) FROM copied ORDER BY id";

struct Piped {
  std::uint64_t rows_out = 0;
  std::uint64_t rows_in = 0;
  std::size_t pieces = 0;
  std::size_t largest = 0;
};

// Both SQL texts are held as views and both connections as references, so they must live until the
// coroutine ends. Callers pass temporaries, which works because run() finishes within the same
// full expression. On an early return the open streams are destroyed, and one left unfinished
// closes its connection.
asio::awaitable<std::expected<Piped, pg::Error>> pipe(pg::Connection& from, pg::Connection& to,
                                                      std::string_view out_sql, std::string_view in_sql) {
  Piped p;
  auto out = co_await from.copy_out(out_sql);
  if (!out) co_return std::unexpected(out.error());
  auto in = co_await to.copy_in(in_sql);
  if (!in) co_return std::unexpected(in.error());
  for (;;) {
    auto piece = co_await out->read();
    if (!piece) co_return std::unexpected(piece.error());
    // An empty piece marks the normal end of the stream; errors come through the expected instead.
    if (piece->empty()) break;
    ++p.pieces;
    p.largest = std::max(p.largest, piece->size());
    // Each piece is written before the next is read, so a slow target holds back the source and
    // only one piece is held here at a time.
    if (auto w = co_await in->write(*piece); !w) co_return std::unexpected(w.error());
  }
  p.rows_out = out->rows();
  // The server may refuse a row while pieces are still being written or only once the data has
  // ended, so an error here is returned in the same way as one from write().
  auto done = co_await in->finish();
  if (!done) co_return std::unexpected(done.error());
  p.rows_in = *done;
  co_return p;
}

TEST(Copy, PipesEveryValueUntouchedInTextAndBinaryForm) {
  auto& c = cluster();
  const auto source = fresh_database_with_table(true);
  const Rows expected = c.rows(source, every_row);
  // Each format needs a new target, since a second load into the same table would collide on the
  // primary key.
  for (const std::string format : {"text", "binary", "csv"}) {
    SCOPED_TRACE(format);
    const auto target = fresh_database_with_table(false);
    auto from = connect(source);
    auto to = connect(target);
    auto piped = run(pipe(from, to, "COPY copied TO STDOUT (FORMAT " + format + ")",
                          "COPY copied FROM STDIN (FORMAT " + format + ")"));
    ASSERT_TRUE(piped.has_value()) << piped.error().describe();
    EXPECT_EQ(piped->rows_out, 5000u);
    EXPECT_EQ(piped->rows_in, 5000u);
    EXPECT_GT(piped->pieces, 5u);        // streamed, not delivered whole
    EXPECT_GE(piped->largest, 200000u);  // the big row comes whole
    EXPECT_EQ(c.rows(target, every_row), expected);
    // Both connections are free again.
    for (auto* conn : {&from, &to}) {
      auto r = run(conn->query_one("SELECT 1"));
      EXPECT_TRUE(r.has_value()) << r.error().describe();
    }
  }
}

TEST(Copy, PiecesEndAtRowsAndStayNearTheChunkSize) {
  const auto source = fresh_database_with_table(true);
  auto from = connect(source);
  // Without row 77 the count is 5000 - 1 = 4999. The big column isn't selected, so each line is
  // only a few dozen bytes long.
  auto out = run(from.copy_out("COPY (SELECT id, t FROM copied WHERE id <> 77 ORDER BY id) TO STDOUT"));
  ASSERT_TRUE(out.has_value()) << out.error().describe();
  std::size_t total = 0;
  for (;;) {
    auto piece = run(out->read());
    ASSERT_TRUE(piece.has_value()) << piece.error().describe();
    if (piece->empty()) break;
    // A piece may pass chunk_bytes in order to complete its last row; with rows this short, 1024
    // bytes are ample room for that.
    EXPECT_LT(piece->size(), CopyOut::chunk_bytes + 1024);
    // Text format writes a newline inside a value as a backslash and n, so a raw newline at the
    // end can only be the end of a row.
    EXPECT_EQ(piece->back(), '\n');
    total += piece->size();
  }
  EXPECT_TRUE(out->finished());
  EXPECT_EQ(out->rows(), 4999u);
  // Just under 3000 rows take up to 31 bytes, 1000 with NULL up to 8 and 1000 with an empty text
  // up to 6: about 107000 at most, and slightly less because of the shorter ids.
  EXPECT_GT(total, 100000u);
  // The end repeats.
  auto again = run(out->read());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST(Copy, TargetRefusingARowReportsTheServersErrorWholeAndStaysUsable) {
  auto& c = cluster();
  const auto source = fresh_database_with_table(true);
  struct Case {
    const char* name;
    const char* setup;
    const char* sqlstate;
    const char* constraint;
  };
  // The rows collide at different points: the first case at id 4321, the second from id 3000 on,
  // the third at id 5, the first whose t is NULL. The fill puts no NULL in at, and a not-null
  // error names no constraint here.
  const Case cases[] = {
      {"unique", "INSERT INTO copied (id) VALUES (4321)", "23505", "copied_pkey"},
      {"check", "ALTER TABLE copied ADD CONSTRAINT small CHECK (id < 3000)", "23514", "small"},
      {"not null",
       "ALTER TABLE copied ALTER COLUMN at SET NOT NULL; ALTER TABLE copied ALTER COLUMN t SET NOT NULL",
       "23502", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto target = fresh_database_with_table(false);
    c.exec(target, k.setup);
    auto from = connect(source);
    auto to = connect(target);
    // An explicit transaction makes the refusal leave a lasting mark: until ROLLBACK the server
    // answers each query with 25P02, which proves that the connection is still in step with it.
    ASSERT_TRUE(run(to.execute("BEGIN")).has_value());
    auto piped = run(
        pipe(from, to, "COPY copied TO STDOUT (FORMAT binary)", "COPY copied FROM STDIN (FORMAT binary)"));
    ASSERT_FALSE(piped.has_value());
    const auto& e = piped.error();
    EXPECT_EQ(e.kind(), ErrorKind::server) << e.describe();
    EXPECT_EQ(e.sqlstate(), k.sqlstate);
    EXPECT_EQ(e.constraint_name(), k.constraint);
    EXPECT_EQ(e.table_name(), "copied");
    EXPECT_THAT(e.fields().context, HasSubstr("COPY copied"));
    // The target is in a failed transaction, and still answers.
    auto refused = run(to.query_one("SELECT 1"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().sqlstate(), "25P02");
    EXPECT_TRUE(run(to.execute("ROLLBACK")).has_value());
    // Id 4321 is left out because the unique case inserts it during setup, before BEGIN, so it
    // survives the rollback.
    EXPECT_EQ(c.rows(target, "SELECT count(*) FROM copied WHERE id <> 4321")[0][0], "0");
  }
}

TEST(Copy, SourceFailingMidwayEndsTheStreamWithItsError) {
  const auto source = fresh_database_with_table(true);
  auto from = connect(source);
  // The division fails at g = 40000, after 39999 good rows. Opening the stream therefore succeeds,
  // and the error turns up in a later read.
  auto out =
      run(from.copy_out("COPY (SELECT g, 1 / (g - 40000) FROM generate_series(1, 50000) g) TO STDOUT"));
  ASSERT_TRUE(out.has_value()) << out.error().describe();
  std::optional<pg::Error> failure;
  std::size_t received = 0;
  for (;;) {
    auto piece = run(out->read());
    if (!piece) {
      failure = piece.error();
      break;
    }
    if (piece->empty()) break;
    received += piece->size();
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), ErrorKind::server);
  EXPECT_EQ(failure->sqlstate(), "22012");
  EXPECT_GT(received, 0u);  // rows before the failing one came through
  EXPECT_TRUE(out->finished());
  EXPECT_TRUE(run(from.query_one("SELECT 1")).has_value());
}

TEST(Copy, StatementsThatAreNotTheRightCopyAreRefused) {
  const auto db = fresh_database_with_table(true);
  struct Case {
    const char* name;
    bool out;
    const char* sql;
    ErrorKind kind;
    const char* sqlstate;
    // False where the statement is a COPY in the other direction: the server has then already
    // entered a copy mode that the caller's stream can't serve. A plain statement or a server
    // error leaves the connection usable.
    bool stays_open;
  };
  const Case cases[] = {
      {"select as copy out", true, "SELECT 1", ErrorKind::usage, "", true},
      {"missing table", true, "COPY nowhere TO STDOUT", ErrorKind::server, "42P01", true},
      {"syntax", false, "COPY copied FROM STDIN (FORMAT nonsense)", ErrorKind::server, "22023", true},
      {"copy in as copy out", true, "COPY copied FROM STDIN", ErrorKind::usage, "", false},
      {"copy out as copy in", false, "COPY copied TO STDOUT", ErrorKind::usage, "", false},
      {"insert as copy in", false, "INSERT INTO copied (id) VALUES (-1)", ErrorKind::usage, "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto conn = connect(db);
    // The two calls return different stream types, so only the error is carried out of the
    // branches for the shared checks.
    std::optional<pg::Error> e;
    if (k.out) {
      auto s = run(conn.copy_out(k.sql));
      if (!s) e = s.error();
    } else {
      auto s = run(conn.copy_in(k.sql));
      if (!s) e = s.error();
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), k.kind) << e->describe();
    EXPECT_EQ(e->sqlstate(), k.sqlstate);
    EXPECT_EQ(conn.is_open(), k.stays_open);
    if (k.stays_open) {
      EXPECT_TRUE(run(conn.query_one("SELECT 1")).has_value());
    }
  }
}

TEST(Copy, AStreamKeepsItsConnectionBusyAndClosedOnesAreRefused) {
  const auto db = fresh_database_with_table(true);
  auto conn = connect(db);
  {
    auto out = run(conn.copy_out("COPY copied TO STDOUT"));
    ASSERT_TRUE(out.has_value());
    // The refusal must not disturb the running stream, hence the check further down that the
    // connection is still open.
    auto busy = run(conn.query_one("SELECT 1"));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().kind(), ErrorKind::usage);
    auto second = run(conn.copy_in("COPY copied FROM STDIN"));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), ErrorKind::usage);
    EXPECT_TRUE(conn.is_open());
  }
  // Dropped unfinished: the data still on the wire cannot be read, so the
  // connection is closed.
  EXPECT_FALSE(conn.is_open());
  auto after = run(conn.copy_out("COPY copied TO STDOUT"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), ErrorKind::usage);

  auto piped = connect(db);
  // A COPY is refused while a pipeline is open, and the pipeline must still end cleanly
  // afterwards.
  ASSERT_TRUE(piped.begin_pipeline().has_value());
  auto inside = run(piped.copy_out("COPY copied TO STDOUT"));
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().kind(), ErrorKind::usage);
  EXPECT_TRUE(run(piped.end_pipeline()).has_value());

  auto other = connect(db);
  auto in = run(other.copy_in("COPY copied FROM STDIN"));
  ASSERT_TRUE(in.has_value());
  // Closing the connection under a live stream turns its next write into a cancelled error, not a
  // usage error. The row itself is well formed: an id and four NULLs for the five columns.
  other.close();
  auto w = run(in->write("9001\t\\N\t\\N\t\\N\t\\N\n"));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), ErrorKind::cancelled);
  auto f = run(in->finish());
  ASSERT_FALSE(f.has_value());
}

TEST(Copy, AbandonedCopyInCommitsNothing) {
  auto& c = cluster();
  const auto db = fresh_database_with_table(false);
  auto conn = connect(db);
  {
    auto in = run(conn.copy_in("COPY copied (id) FROM STDIN"));
    ASSERT_TRUE(in.has_value());
    // The writes succeed, so the zero count below comes from dropping the stream without finish(),
    // not from rows that failed to arrive.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(run(in->write(std::to_string(i) + "\n")).has_value());
  }
  EXPECT_FALSE(conn.is_open());
  EXPECT_EQ(c.rows(db, "SELECT count(*) FROM copied")[0][0], "0");
}

TEST(Copy, AbortEndsTheCopyWithTheReasonAndKeepsTheConnection) {
  auto& c = cluster();
  const auto db = fresh_database_with_table(false);
  auto conn = connect(db);
  auto in = run(conn.copy_in("COPY copied (id) FROM STDIN"));
  ASSERT_TRUE(in.has_value());
  ASSERT_TRUE(run(in->write("1\n2\n")).has_value());
  // Returns an error even when it works: the server ends the COPY by reporting a failure that
  // quotes the given reason. Unlike dropping the stream, this leaves the connection open.
  const pg::Error e = run(in->abort("the source failed"));
  EXPECT_EQ(e.kind(), ErrorKind::server);
  EXPECT_EQ(e.sqlstate(), "57014");
  EXPECT_THAT(std::string(e.message()), HasSubstr("the source failed"));
  EXPECT_TRUE(in->finished());
  EXPECT_TRUE(run(conn.query_one("SELECT 1")).has_value());
  EXPECT_EQ(c.rows(db, "SELECT count(*) FROM copied")[0][0], "0");
}

TEST(Copy, CancellingAWaitingReadClosesTheConnection) {
  const auto db = fresh_database_with_table(false);
  auto conn = connect(db);
  // The server sends rows enough to be flushed, then sleeps before the last.
  auto out =
      run(conn.copy_out("COPY (SELECT repeat('x', 100) FROM generate_series(1, 2000) "
                        "UNION ALL SELECT pg_sleep(30)::text) TO STDOUT"));
  ASSERT_TRUE(out.has_value()) << out.error().describe();
  bool timer_won = false;
  std::size_t received = 0;
  // The lambda's captures live in the closure, a temporary that lasts until run() returns, so the
  // coroutine can use them across its suspensions.
  run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    while (!timer_won) {
      // A new timer each round limits every single read to 200 ms. The 2000 rows of 101 bytes
      // arrive first; the read that then waits on the sleep loses.
      asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
      // The operator completes with whichever side finishes first and cancels the other, so index
      // 1 means that the pending read was cancelled.
      auto r = co_await (out->read() || timer.async_wait(asio::use_awaitable));
      timer_won = r.index() == 1;
      if (!timer_won) {
        auto piece = std::get<0>(std::move(r));
        // An error or an early end leaves timer_won false, which fails the check after the loop.
        if (!piece || piece->empty()) break;
        received += piece->size();
      }
    }
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_GT(received, 0u);
  EXPECT_FALSE(conn.is_open());
  auto next = run(out->read());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind(), ErrorKind::cancelled);
  EXPECT_TRUE(out->finished());
}

}  // namespace
}  // namespace brindle::test
