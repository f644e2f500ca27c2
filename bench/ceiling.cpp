/*
 * Times the copying of one user's rows by piping COPY output from the source straight into COPY
 * input on the target. Both sessions are opened together and carry the username as a setting,
 * which the fixed statements read. The tables are then taken in array order: start both copies,
 * pass the data across, end both and add the target's row count. The first table's statement opens
 * the target transaction, which is committed after the last table and before the user is deleted
 * from the source.
 */
#include "ceiling.hpp"

#include "db.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace brindle::bench {
namespace {

using Clock = std::chrono::steady_clock;

// The user is named by a setting of the sessions' own, given when
// connecting, so that no statement carries the name in its text.
constexpr const char* user_setting = "brindle.bench_user";

// copy_out runs on the source and copy_in on the target. The first entry's copy_in also holds the
// BEGIN, so whichever entry comes first must carry it.
struct CopiedTable {
  const char* copy_out;
  const char* copy_in;
};

// Parents before children. The history tables hold nothing for the users
// this copies, so they are left out.
constexpr std::array<CopiedTable, 6> copied_tables{{
    {R"(COPY (SELECT * FROM "User" WHERE username = current_setting('brindle.bench_user')) )"
     R"(TO STDOUT (FORMAT binary))",
     R"(BEGIN; COPY "User" FROM STDIN (FORMAT binary))"},
    {R"(COPY (SELECT n.* FROM "Network" n JOIN "User" u ON u.id = n."user" )"
     R"(WHERE u.username = current_setting('brindle.bench_user')) TO STDOUT (FORMAT binary))",
     R"(COPY "Network" FROM STDIN (FORMAT binary))"},
    {R"(COPY (SELECT c.* FROM "Channel" c JOIN "Network" n ON n.id = c.network JOIN "User" u ON u.id = n."user" )"
     R"(WHERE u.username = current_setting('brindle.bench_user')) TO STDOUT (FORMAT binary))",
     R"(COPY "Channel" FROM STDIN (FORMAT binary))"},
    {R"(COPY (SELECT r.* FROM "ReadReceipt" r JOIN "Network" n ON n.id = r.network JOIN "User" u ON u.id = n."user" )"
     R"(WHERE u.username = current_setting('brindle.bench_user')) TO STDOUT (FORMAT binary))",
     R"(COPY "ReadReceipt" FROM STDIN (FORMAT binary))"},
    {R"(COPY (SELECT d.* FROM "DeliveryReceipt" d JOIN "Network" n ON n.id = d.network )"
     R"(JOIN "User" u ON u.id = n."user" WHERE u.username = current_setting('brindle.bench_user')) )"
     R"(TO STDOUT (FORMAT binary))",
     R"(COPY "DeliveryReceipt" FROM STDIN (FORMAT binary))"},
    {R"(COPY (SELECT w.* FROM "WebPushSubscription" w JOIN "User" u ON u.id = w."user" )"
     R"(WHERE u.username = current_setting('brindle.bench_user')) TO STDOUT (FORMAT binary))",
     R"(COPY "WebPushSubscription" FROM STDIN (FORMAT binary))"},
}};

constexpr const char* commit_sql = "COMMIT";
constexpr const char* delete_user_sql =
    R"(DELETE FROM "User" WHERE username = current_setting('brindle.bench_user'))";

// The value of a -c option in libpq's `options`: spaces and backslashes escaped.
std::string option_value(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    if (ch == ' ' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// Closes whatever was opened, on a throw as well; the server then rolls back a target transaction
// not yet committed.
struct Connections {
  std::array<PGconn*, 2> conns{nullptr, nullptr};
  ~Connections() {
    for (PGconn* c : conns)
      if (c != nullptr) PQfinish(c);
  }
};

// Connects to both side by side, as the fastest client would.
void connect_both(Connections& out, const std::array<std::string, 2>& conninfo, const std::string& username) {
  const std::string options = "-c " + std::string(user_setting) + "=" + option_value(username);
  // libpq asks callers to begin as if PQconnectPoll had last returned writing.
  std::array<PostgresPollingStatusType, 2> state{PGRES_POLLING_WRITING, PGRES_POLLING_WRITING};
  for (std::size_t i = 0; i < 2; ++i) {
    const char* keys[] = {"dbname", "options", nullptr};
    const char* values[] = {conninfo[i].c_str(), options.c_str(), nullptr};
    // The 1 lets dbname hold a whole conninfo string; options comes after it and so overrides any
    // options in that string.
    out.conns[i] = PQconnectStartParams(keys, values, 1);
    if (out.conns[i] == nullptr || PQstatus(out.conns[i]) == CONNECTION_BAD)
      throw std::runtime_error("ceiling: connecting failed");
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  for (;;) {
    // Rebuilt each time around, since a side that is connected drops out and libpq may change a
    // socket while connecting. which maps back: with only the target left, fds[0] belongs to
    // connection 1.
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<std::size_t, 2> which{};
    for (std::size_t i = 0; i < 2; ++i) {
      if (state[i] == PGRES_POLLING_OK) continue;
      fds[n] = {PQsocket(out.conns[i]),
                static_cast<short>(state[i] == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
      which[n++] = i;
    }
    if (n == 0) return;
    if (Clock::now() > deadline) throw std::runtime_error("ceiling: connecting took over 30 s");
    // Waits a second at most, so the deadline is looked at even when neither socket stirs.
    if (poll(fds.data(), n, 1000) < 0) throw std::runtime_error("ceiling: poll failed");
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      PGconn* c = out.conns[which[k]];
      state[which[k]] = PQconnectPoll(c);
      if (state[which[k]] == PGRES_POLLING_FAILED)
        throw std::runtime_error(std::string("ceiling: connecting failed: ") + PQerrorMessage(c));
    }
  }
}

// Reads results until one of status `wanted`, passing over completed commands.
void await_status(PGconn* c, ExecStatusType wanted, const char* what) {
  for (;;) {
    // The first copy_in answers its BEGIN before its COPY, which is why a completed command is
    // passed over.
    ResultPtr r(PQgetResult(c));
    if (!r) throw std::runtime_error(std::string("ceiling: no answer to ") + what);
    const ExecStatusType s = PQresultStatus(r.get());
    if (s == wanted) return;
    if (s != PGRES_COMMAND_OK)
      throw std::runtime_error(std::string("ceiling: ") + what + ": " + PQresultErrorMessage(r.get()));
  }
}

// The last command's result, once every result of the statement is in.
long long finish(PGconn* c, const char* what) {
  long long rows = 0;
  // Reading on to null is required before the connection accepts another query. An error result
  // throws from checked.
  while (PGresult* raw = PQgetResult(c)) {
    const ResultPtr r = checked(raw, c, what);
    rows = std::atoll(PQcmdTuples(r.get()));
  }
  return rows;
}

}  // namespace

CeilingRun copy_ceiling(const std::string& source, const std::string& target, const std::string& username) {
  const auto start = Clock::now();
  Connections both;
  connect_both(both, {source, target}, username);
  PGconn* from = both.conns[0];
  PGconn* to = both.conns[1];
  CeilingRun run;
  for (const CopiedTable& t : copied_tables) {
    // Both started before either is awaited: one round trip for the two.
    if (PQsendQuery(from, t.copy_out) != 1 || PQsendQuery(to, t.copy_in) != 1)
      throw std::runtime_error(std::string("ceiling: sending failed: ") + PQerrorMessage(from) +
                               PQerrorMessage(to));
    await_status(from, PGRES_COPY_OUT, t.copy_out);
    await_status(to, PGRES_COPY_IN, t.copy_in);
    for (;;) {
      char* data = nullptr;
      const int n = PQgetCopyData(from, &data, 0);
      // -1 says the data has ended, not that the command succeeded; finish finds that out.
      if (n == -1) break;
      if (n < 0) throw std::runtime_error(std::string("ceiling: copy out: ") + PQerrorMessage(from));
      const int put = PQputCopyData(to, data, n);
      // Freed before put is tested, so a throw does not leak the buffer.
      PQfreemem(data);
      if (put != 1) throw std::runtime_error(std::string("ceiling: copy in: ") + PQerrorMessage(to));
    }
    finish(from, t.copy_out);
    // A null message ends the copy normally; text here would make the server fail it.
    if (PQputCopyEnd(to, nullptr) != 1)
      throw std::runtime_error(std::string("ceiling: copy in end: ") + PQerrorMessage(to));
    run.rows += finish(to, t.copy_in);
  }
  // Commit comes first: if it fails, the throw leaves the user on the source.
  checked(PQexec(to, commit_sql), to, commit_sql);
  checked(PQexec(from, delete_user_sql), from, delete_user_sql);
  // Read before both is destroyed, so closing the connections is not timed.
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

}  // namespace brindle::bench
