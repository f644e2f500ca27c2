#include "history.hpp"

#include "db.hpp"
#include "measure.hpp"
#include "report.hpp"
#include "support/soju_schema.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace brindle::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view seeded_db = "brindle_history_seeded";
constexpr std::string_view empty_db = "brindle_history_empty";
constexpr std::string_view source_db = "brindle_history_source";
constexpr std::string_view target_db = "brindle_history_target";
constexpr std::string_view username = "heavy";

// One user, one network, 20 targets; messages spread over them in id order,
// about 150 bytes of raw line each, most with searchable text; receipts
// naming messages by soju's db ids are left to the program's tests.
constexpr std::string_view seed_sql = R"(
INSERT INTO "User" (username, password) VALUES ('heavy', 'x');
INSERT INTO "Network" ("user", name, addr) SELECT id, 'libera', 'ircs://irc.libera.chat:6697' FROM "User";
INSERT INTO "MessageTarget" (network, target) SELECT n.id, '#chan' || g FROM "Network" n, generate_series(1, 20) g;
INSERT INTO "DeviceCertificate" ("user", label, fingerprint, last_used, last_ip)
  SELECT id, 'laptop', '\x0102', now(), '192.0.2.1' FROM "User";
)";
constexpr std::string_view seed_messages_sql = R"(
INSERT INTO "Message" (target, raw, time, sender, text)
SELECT t.id,
       '@time=2024-01-01T00:00:00.000Z :nick' || (g % 97) || '!user@host.example PRIVMSG ' || t.target ||
         ' :message number ' || g || ' with a few words to search',
       timestamptz '2024-01-01 00:00:00+00' + g * interval '1.000001 second',
       'nick' || (g % 97),
       CASE WHEN g % 50 = 0 THEN NULL ELSE 'message number ' || g || ' with a few words to search' END
FROM generate_series(1, $1::int) g
JOIN "MessageTarget" t ON t.target = '#chan' || (1 + g % 20)
ORDER BY g
)";

constexpr std::string_view copy_out_sql =
    "COPY (SELECT target, raw, time, sender, text FROM \"Message\" ORDER BY id) TO STDOUT (FORMAT {})";
constexpr std::string_view copy_in_sql =
    "COPY \"Message\" (target, raw, time, sender, text) FROM STDIN (FORMAT {})";

void recreate(const std::string& server, std::string_view name, std::string_view from) {
  Db admin(with_dbname(server, "postgres"));
  admin.exec("DROP DATABASE IF EXISTS " + std::string(name));
  admin.exec("CREATE DATABASE " + std::string(name) + (from.empty() ? "" : " TEMPLATE " + std::string(from)));
}

// Each timed run starts from quiet servers: the databases just copied from
// their templates (several hundred MB written, through the WAL) flushed by a
// checkpoint and the system's dirty pages written out, so that neither way
// pays for the setup's writes or meets a checkpoint it did not cause.
void settle(const std::vector<std::string>& servers) {
  for (const auto& server : servers) Db(with_dbname(server, "postgres")).exec("CHECKPOINT");
  ::sync();
}

// The schema alone (the move's target) and, from it, the seeded user with
// `messages` messages. Seeded alike, two servers give the user, its network
// and its targets the same ids.
void prepare(const std::string& server, int messages) {
  recreate(server, empty_db, "");
  Db(with_dbname(server, empty_db)).exec(test::soju_full_schema_sql());
  recreate(server, seeded_db, empty_db);
  Db seeded(with_dbname(server, seeded_db));
  seeded.exec(seed_sql);
  if (messages > 0) seeded.exec(seed_messages_sql, {std::to_string(messages)});
  seeded.exec("VACUUM ANALYZE");
}

// Blocking libpq COPY from one connection into the other, piece by piece.
double pipe_copy(const std::string& source, const std::string& target, std::string_view format) {
  Db from(source), to(target);
  const auto start = Clock::now();
  to.exec("BEGIN");
  auto start_copy = [](Db& db, const std::string& sql, ExecStatusType wanted) {
    ResultPtr r(PQexec(db.get(), sql.c_str()));
    if (PQresultStatus(r.get()) != wanted) throw std::runtime_error(sql + ": " + PQerrorMessage(db.get()));
  };
  start_copy(from, fmt::format(fmt::runtime(copy_out_sql), format), PGRES_COPY_OUT);
  start_copy(to, fmt::format(fmt::runtime(copy_in_sql), format), PGRES_COPY_IN);
  for (;;) {
    char* row = nullptr;
    const int n = PQgetCopyData(from.get(), &row, 0);
    if (n == -1) break;
    if (n < 0) throw std::runtime_error(std::string("copy out: ") + PQerrorMessage(from.get()));
    const int put = PQputCopyData(to.get(), row, n);
    PQfreemem(row);
    if (put != 1) throw std::runtime_error(std::string("copy in: ") + PQerrorMessage(to.get()));
  }
  checked(PQgetResult(from.get()), from.get(), "copy out end");
  if (PQputCopyEnd(to.get(), nullptr) != 1) throw std::runtime_error("copy in end");
  checked(PQgetResult(to.get()), to.get(), "copy in end");
  to.exec("COMMIT");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void history_section(const HistoryBench& b) {
  const std::string& to = b.target_server.empty() ? b.server : b.target_server;
  const bool two = to != b.server;
  const std::vector<std::string> servers = two ? std::vector{b.server, to} : std::vector{b.server};
  heading(
      fmt::format("Message history, {} messages, {}, loopback", count(b.messages), b.label),
      fmt::format("`brindle migrate` of one user whose history is most of the rows, on soju's full schema "
                  "(generated search column, GIN index), against piping COPY of the same message rows "
                  "between the same two databases in one transaction (the floor: no checks, no id "
                  "mapping){}. Each timed run starts after a checkpoint and a sync. Peak RSS is the "
                  "program's.",
                  two ? "; the source on one server, the target on another, so the source's deletion of "
                        "the messages writes to another server's WAL than the target's copy"
                      : ""));
  prepare(b.server, b.messages);
  if (two) prepare(to, 0);
  const std::string source = with_dbname(b.server, source_db), target = with_dbname(to, target_db);

  std::vector<std::pair<const char*, std::vector<double>*>> pipes;
  std::vector<double> binary, text, moves, ratios;
  pipes.emplace_back("binary", &binary);
  if (b.text_pipe) pipes.emplace_back("text", &text);
  long peak = 0;
  for (int rep = 0; rep < b.reps; ++rep) {
    // The floor: the seeded database's messages piped into a copy of the
    // seeded database emptied of messages, so targets and indexes are the same.
    for (auto [format, times] : pipes) {
      recreate(b.server, source_db, seeded_db);
      recreate(to, target_db, seeded_db);
      Db(target).exec("TRUNCATE \"Message\"");
      settle(servers);
      times->push_back(pipe_copy(source, target, format));
    }
    recreate(b.server, source_db, seeded_db);
    recreate(to, target_db, empty_db);
    settle(servers);
    const CliRun run = run_cli_checked(b.cli, cli_args({source, target}, {}, {std::string(username)}),
                                       b.out + "/history-cli.log");
    if (Db(target).scalar("SELECT count(*) FROM \"Message\"") != std::to_string(b.messages))
      throw std::runtime_error("the target does not hold every message");
    moves.push_back(run.seconds);
    ratios.push_back(run.seconds / binary.back());
    peak = std::max(peak, run.max_rss_kib);
  }
  Table table({"way", "reps", "median", "messages/s", "time / binary COPY pipe", "peak RSS"});
  const double floor = median(binary);
  table.add(
      {"COPY pipe, binary", std::to_string(b.reps), millis(floor), rate(b.messages / floor), "1.00", ""});
  if (b.text_pipe)
    table.add({"COPY pipe, text", std::to_string(b.reps), millis(median(text)),
               rate(b.messages / median(text)), ratio(median(text) / floor), ""});
  table.add({"brindle migrate (default)", std::to_string(b.reps), millis(median(moves)),
             rate(b.messages / median(moves)), ratio(median(ratios)), mib(static_cast<double>(peak) * 1024)});
  table.print();
  // Each repetition's pair, in the order run: the spread between them is
  // what a median hides.
  std::string each;
  for (std::size_t i = 0; i < moves.size(); ++i)
    each +=
        fmt::format("{}{} / {} ({})", i ? ", " : "", millis(moves[i]), millis(binary[i]), ratio(ratios[i]));
  fmt::print("Each repetition, move / binary pipe: {}.\n\n", each);
  for (const auto& server : servers) {
    Db admin(with_dbname(server, "postgres"));
    for (auto db : {source_db, target_db, seeded_db, empty_db})
      admin.exec("DROP DATABASE IF EXISTS " + std::string(db));
  }
}

}  // namespace brindle::bench
