/*
 * Measures how the time of a command-line move depends on network delay and on the user's number
 * of networks. measure_moves sends each shape through a DelayRelay at each delay, next to a plain
 * copy of the same rows as the ceiling, and the print functions turn the collected Results into
 * tables. Results is indexed by position in delays_us and then by position in shapes, so measuring
 * and printing must agree on both orders. Seeding and checking use direct connections that bypass
 * the relay and stay out of its counts. An optional batch of users adds its figures to the final
 * table of targets.
 */
#include "roundtrips.hpp"

#include "ceiling.hpp"
#include "db.hpp"
#include "delay_relay.hpp"
#include "measure.hpp"
#include "report.hpp"
#include "seed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace brindle::bench {
namespace {

// Both databases are dropped at the end of the section, so these names must not belong to anything
// worth keeping.
constexpr std::string_view source_db = "bench_full_source";
constexpr std::string_view target_db = "bench_full_target";

// About the same rows under more and more networks (the first four), then
// the 5 networks' rows with soju's message ids, which a move rewrites.
const std::array<const Shape*, 5> shapes{&one_network_same_rows, &typical_shape, &twenty_networks_same_rows,
                                         &hundred_networks_same_rows, &typical_ids_shape};
// Shape 0 is the base of the ratios between networks, and shape by_networks - 1 is the far end of
// the per-network slope. print_targets also uses the positions 1, 2 and 3 directly, so reordering
// shapes means changing it too.
constexpr std::size_t by_networks = 4;  // the shapes of the first kind
constexpr std::size_t with_ids = 4;     // the last one

// A shape as the tables name it: its networks, and what its ids are.
std::string networks_of(const Shape& shape) {
  // Two shapes have 5 networks; the suffix keeps their rows apart in the tables.
  return std::to_string(shape.networks) + (shape.soju_ids ? ", soju's ids" : "");
}

// Must match what prepare seeds: measure_moves passes the shape's name and a dash as the prefix
// and asks for one user, number 1.
std::string username_of(const Shape& shape) { return std::string(shape.name) + "-1"; }

// Goes through double because the median of an even number of counts can fall halfway between two
// of them.
double median_of(const std::vector<std::uint64_t>& v) {
  return median(std::vector<double>(v.begin(), v.end()));
}

// Median of a[i] / b[i]: ratios within one repetition, where both ran close
// together, so a slow spell of the shared machine counts against neither.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  // Index i must be the same repetition in both lists, and surplus entries are ignored. With a =
  // {10, 30} and b = {5, 10} the ratios are 2 and 3, so the result is 2.5, while the ratio of the
  // medians would be 20 / 7.5 = 2.67.
  std::vector<double> r;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) r.push_back(a[i] / b[i]);
  return median(r);
}

// Dividing by 1000.0 keeps fractions: 500 gives 0.5 ms.
std::string delay_label(int us) { return fmt::format("{} ms", us / 1000.0); }

std::string trips(double n) { return fmt::format("{:.0f}", n); }

// The source and target databases, helper connections to them, and the
// checks after each run.
class Databases {
 public:
  explicit Databases(const RoundTripBench& b) {
    // The databases must exist before the helper connections can open, which is why source_ and
    // target_ are optionals filled in afterwards.
    create_soju_database(b.server, source_db, Schema::full);
    create_soju_database(b.server, target_db, Schema::full);
    source_.emplace(with_dbname(b.server, source_db));
    target_.emplace(with_dbname(b.server, target_db));
  }

  // Both emptied, `users` users of `shape` seeded into the source.
  void prepare(const Shape& shape, int users, const std::string& prefix) {
    truncate_soju_tables(*source_, Schema::full);
    // The same username is moved again and again, so the copy left by the previous run has to go
    // from the target as well.
    truncate_soju_tables(*target_, Schema::full);
    seed_users(*source_, prefix, users, shape);
  }

  // Throws unless `username` left the source and the target holds it with `rows` rows in all.
  void check_moved(const std::string& username, std::int64_t rows) {
    // scalar returns text, so the counts are compared as strings.
    if (source_->scalar(R"(SELECT count(*) FROM "User" WHERE username = $1)", {username}) != "0")
      throw std::runtime_error(username + " is still in the source");
    // One total over the six tables is compared, so the caller must pass the rows of one whole
    // user, the user's own row included.
    if (target_->scalar(moved_rows_sql, {username}) != std::to_string(rows))
      throw std::runtime_error(username + " is not whole in the target");
  }

  // Both databases are reached through the same relay port, so its counters cover the source and
  // target sessions together. The strings are of use only while the relay is running.
  Pair through(const DelayRelay& relay) const {
    const std::string at = "host=127.0.0.1 port=" + std::to_string(relay.port()) + " user=postgres";
    return {with_dbname(at, source_db), with_dbname(at, target_db)};
  }

 private:
  // The user's rows in the tables the seed fills.
  static constexpr std::string_view moved_rows_sql = R"(
WITH u AS (SELECT id FROM "User" WHERE username = $1), n AS (SELECT id FROM "Network" WHERE "user" IN (SELECT id FROM u))
SELECT (SELECT count(*) FROM u) + (SELECT count(*) FROM n)
     + (SELECT count(*) FROM "Channel" WHERE network IN (SELECT id FROM n))
     + (SELECT count(*) FROM "ReadReceipt" WHERE network IN (SELECT id FROM n))
     + (SELECT count(*) FROM "DeliveryReceipt" WHERE network IN (SELECT id FROM n))
     + (SELECT count(*) FROM "WebPushSubscription" WHERE "user" IN (SELECT id FROM u)))";

  std::optional<Db> source_;
  std::optional<Db> target_;
};

// Every repetition of one user shape at one delay.
struct Runs {
  // move and ceiling each gain one entry per repetition, and median_ratio relies on their indices
  // matching. trips, serial and connections describe the move; the ceiling keeps only its round
  // trips in a row.
  std::vector<double> move, ceiling;
  std::vector<std::uint64_t> trips, serial, connections, ceiling_serial;
};

// The three vectors run in parallel: index d means the same delay in each.
struct Results {
  std::vector<int> delays_us;
  std::vector<double> rtt;                            // per delay: a bare statement through the relay
  std::vector<std::array<Runs, shapes.size()>> runs;  // per delay, per shape
};

Results measure_moves(const RoundTripBench& b, Databases& dbs) {
  Results res;
  res.delays_us = b.delays_us;
  const std::string log = b.out + "/roundtrips-cli.log";
  for (const int delay : b.delays_us) {
    // The relay is in the path at no added delay too, so its own cost is in every figure.
    DelayRelay relay(b.port, std::chrono::microseconds(delay));
    const Pair pair = dbs.through(relay);
    // Taken through the relay at this delay, so it includes the relay's own cost. The tables later
    // use it as the price of one round trip.
    res.rtt.push_back(round_trip_seconds(pair.source));
    // This reference would dangle after another emplace_back on res.runs; the next one comes only
    // with the next delay, when it is no longer used.
    auto& runs = res.runs.emplace_back();
    for (int rep = 0; rep < b.reps; ++rep) {
      for (std::size_t k = 0; k < shapes.size(); ++k) {
        // Starts each repetition one shape further on, so that no shape always runs first. With 5
        // shapes, repetition 1 runs them in the order 1, 2, 3, 4, 0.
        const std::size_t s = (k + static_cast<std::size_t>(rep)) % shapes.size();
        const Shape& shape = *shapes[s];
        const std::string user = username_of(shape);
        Runs& r = runs[s];
        for (int way = 0; way < 2; ++way) {
          // Alternates which of the two goes first: the move in even repetitions, the ceiling in
          // odd ones.
          const bool ceiling = (way + rep) % 2 == 1;
          // Either way takes the user out of the source, so both databases are set up afresh
          // before each run.
          dbs.prepare(shape, 1, std::string(shape.name) + "-");
          // Clears what the previous run counted, so the figures read below belong to this run
          // alone.
          relay.reset_round_trips();
          if (ceiling) {
            const CeilingRun run = copy_ceiling(pair.source, pair.target, user);
            // A ceiling that copied other rows would be no measure for the move, so the benchmark
            // stops.
            if (run.rows != shape.rows()) throw std::runtime_error("the ceiling copied the wrong rows");
            r.ceiling.push_back(run.seconds);
            r.ceiling_serial.push_back(relay.serial_round_trips());
          } else {
            // This time covers the whole process, including its start and its connecting.
            r.move.push_back(run_cli_checked(b.cli, cli_args(pair, {}, {user}), log).seconds);
            r.trips.push_back(relay.round_trips());
            r.serial.push_back(relay.serial_round_trips());
            r.connections.push_back(relay.connections());
          }
          // Runs after the time and the counters were taken, for the move and the ceiling alike.
          // The first user not moved whole ends the benchmark.
          dbs.check_moved(user, shape.rows());
        }
      }
    }
  }
  return res;
}

void print_moves(const RoundTripBench& b, const Results& res) {
  Table table({"networks", "rows", "added each way", "round trip", "default move", "ceiling",
               "move / ceiling", "round trips", "in a row", "connections", "ceiling: round trips in a row",
               "waiting / time"});
  for (std::size_t d = 0; d < res.delays_us.size(); ++d) {
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      const Runs& r = res.runs[d][s];
      const double t = median(r.move);
      table.add({networks_of(*shapes[s]), count(shapes[s]->rows()), delay_label(res.delays_us[d]),
                 fmt::format("{:.2f} ms", res.rtt[d] * 1e3), millis(t), millis(median(r.ceiling)),
                 ratio(median_ratio(r.move, r.ceiling)), trips(median_of(r.trips)),
                 trips(median_of(r.serial)), trips(median_of(r.connections)),
                 trips(median_of(r.ceiling_serial)),
                 fmt::format("{:.0f} %", 100 * median_of(r.serial) * res.rtt[d] / t)});
    }
  }
  fmt::print("{} repetitions, medians; ratios are medians of the ratios within one repetition.\n\n", b.reps);
  table.print();
}

// Round trips in a row as the time shows them: what the added delay cost,
// over what it added to one round trip.
void print_serial(const Results& res) {
  // The estimate subtracts the run without added delay, so that delay must come first in the list
  // and at least one other must follow it.
  if (res.delays_us.size() < 2 || res.delays_us.front() != 0) return;
  std::vector<std::string> header{"networks", "rows"};
  for (std::size_t d = 1; d < res.delays_us.size(); ++d) {
    header.push_back("counted, " + delay_label(res.delays_us[d]));
    header.push_back("from the time, " + delay_label(res.delays_us[d]));
  }
  Table table(header);
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    std::vector<std::string> cells{networks_of(*shapes[s]), count(shapes[s]->rows())};
    for (std::size_t d = 1; d < res.delays_us.size(); ++d) {
      cells.push_back(trips(median_of(res.runs[d][s].serial)));
      // If the median move goes from 100 to 300 ms while the round trip goes from 0.2 to 4.2 ms,
      // the result is 200 / 4 = 50.0.
      cells.push_back(fmt::format(
          "{:.1f}", (median(res.runs[d][s].move) - median(res.runs[0][s].move)) / (res.rtt[d] - res.rtt[0])));
    }
    table.add(std::move(cells));
  }
  table.print();
  // The first and the last shape: 1 and 100 networks.
  const std::size_t d = res.delays_us.size() - 1;
  // The fit uses the last delay and only the shapes without soju's ids, since rewriting ids is a
  // different kind of work.
  const double one = median_of(res.runs[d][0].serial);
  const double many = median_of(res.runs[d][by_networks - 1].serial);
  const int networks = shapes[by_networks - 1]->networks - shapes[0]->networks;
  // The slope of a line through two points: 17 round trips at 1 network and 116 at 100 give 99 /
  // 99 = 1 per network. Taking one slope off the 1-network figure leaves the fixed part, here 16.
  const double per_network = (many - one) / networks;
  fmt::print("Counted at {}: {:.1f} + {:.2f} per network (from 1 and {} networks).\n\n",
             delay_label(res.delays_us[d]), one - per_network, per_network,
             shapes[by_networks - 1]->networks);
}

void print_networks(const Results& res) {
  std::vector<std::string> header{"added each way"};
  // Starts at 1 because shape 0 is the denominator, and stops before the shape with soju's ids.
  for (std::size_t s = 1; s < by_networks; ++s)
    header.push_back(fmt::format("{} networks / 1", shapes[s]->networks));
  Table table(header);
  for (std::size_t d = 0; d < res.delays_us.size(); ++d) {
    std::vector<std::string> cells{delay_label(res.delays_us[d])};
    for (std::size_t s = 1; s < by_networks; ++s)
      cells.push_back(ratio(median_ratio(res.runs[d][s].move, res.runs[d][0].move)));
    table.add(std::move(cells));
  }
  table.print();
}

// What print_targets needs of one job count; users_per_second comes from the median time over the
// repetitions.
struct BatchResult {
  int jobs = 0;
  double seconds = 0;
  double users_per_second = 0;
};

// Moves the same set of users once per repetition for each job count. One relay serves the whole
// batch, so its totals are divided by the number of users for the table.
std::vector<BatchResult> batch(const RoundTripBench& b, Databases& dbs) {
  heading(fmt::format("Batch of {} users of {} rows, full schema, {} server, +{} each way", b.batch_users,
                      hundred_rows_shape.rows(), b.label, delay_label(b.batch_delay_us)),
          "`brindle migrate --users-from FILE --jobs N` through the relay, whole process, default mode.");
  const std::string prefix = "batch-";
  const std::string file = b.out + "/batch100-users.txt";
  {
    // The inner block closes the file, and so flushes it, before a child process reads it. The
    // names must be those prepare seeds from the same prefix, numbered from 1.
    std::ofstream names(file);
    for (int i = 1; i <= b.batch_users; ++i) names << prefix << i << "\n";
  }
  DelayRelay relay(b.port, std::chrono::microseconds(b.batch_delay_us));
  const Pair pair = dbs.through(relay);
  Table table({"jobs", "reps", "median", "users/s", "users/s per job", "round trips per user",
               "connections per user"});
  std::vector<BatchResult> out;
  for (const int jobs : b.batch_jobs) {
    std::vector<double> t;
    std::vector<std::uint64_t> rt, conns;
    for (int rep = 0; rep < b.batch_reps; ++rep) {
      // The previous run moved the users away, so each repetition seeds the whole batch again,
      // before the child's clock starts.
      dbs.prepare(hundred_rows_shape, b.batch_users, prefix);
      relay.reset_round_trips();
      // The users come from the file, so the list of positional users stays empty.
      t.push_back(run_cli_checked(b.cli,
                                  cli_args(pair, {"--jobs", std::to_string(jobs), "--users-from", file}, {}),
                                  b.out + "/batch100-cli.log")
                      .seconds);
      rt.push_back(relay.round_trips());
      conns.push_back(relay.connections());
      // Only the first and the last user are checked row by row. In a batch of one they are the
      // same user, checked twice.
      for (const int i : {1, b.batch_users})
        dbs.check_moved(prefix + std::to_string(i), hundred_rows_shape.rows());
    }
    const double m = median(t);
    // Held as a double so the divisions below keep their fractions. 100 users in 5 s with 4 jobs
    // give 20.0 users/s and 5.00 per job.
    const double users = b.batch_users;
    out.push_back({jobs, m, users / m});
    table.add({std::to_string(jobs), std::to_string(b.batch_reps), millis(m),
               fmt::format("{:.1f}", users / m), fmt::format("{:.2f}", users / m / jobs),
               fmt::format("{:.1f}", median_of(rt) / users),
               fmt::format("{:.1f}", median_of(conns) / users)});
  }
  table.print();
  return out;
}

// Returns v.size() if x is absent; callers compare against that to leave out rows for delays this
// run did not measure.
std::size_t index_of(const std::vector<int>& v, int x) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), x) - v.begin());
}

// The figures the targets of this work are stated in, from this run.
void print_targets(const Results& res, const std::vector<BatchResult>& batches, const RoundTripBench& b) {
  heading("Measured against the targets",
          "Each figure from this run, side by side as above. The batch's target is relative to its figure "
          "before the work on round trips, in docs/BENCHMARKS.md.");
  Table table({"figure", "target", "measured"});
  // Needs at least one measured delay.
  const std::size_t last = res.delays_us.size() - 1;
  {
    // The same line through the 1-network and 100-network shapes as in print_serial, here for the
    // target's form of a fixed part plus a part per network.
    const double one = median_of(res.runs[last][0].serial);
    const double per =
        (median_of(res.runs[last][3].serial) - one) / (shapes[3]->networks - shapes[0]->networks);
    table.add(
        {fmt::format("round trips in a row of a default move (at {})", delay_label(res.delays_us[last])),
         "at most 16 + 1 per network", fmt::format("{:.0f} + {:.1f} per network", one - per, per)});
  }
  for (const int d : {2000, 10000}) {
    const std::size_t i = index_of(res.delays_us, d);
    if (i == res.delays_us.size()) continue;
    // Shape 1 is the one with 5 networks and texts that are not message ids.
    const Runs& r = res.runs[i][1];
    table.add({fmt::format("5 networks at +{}: move / binary-COPY ceiling", delay_label(d)), "at most 1.25",
               fmt::format("{} ({} against {})", ratio(median_ratio(r.move, r.ceiling)),
                           millis(median(r.move)), millis(median(r.ceiling)))});
  }
  if (const std::size_t i = index_of(res.delays_us, 2000); i < res.delays_us.size()) {
    // Positions 2 and 3 are the larger network counts; only the last has a target, so the other
    // shows a dash.
    for (const std::size_t s : {std::size_t{2}, std::size_t{3}})
      table.add({fmt::format("{} networks / 1 network at +2 ms", shapes[s]->networks),
                 s == 3 ? "at most 1.5" : "-",
                 ratio(median_ratio(res.runs[i][s].move, res.runs[i][0].move))});
  }
  for (const int d : {2000, 10000}) {
    const std::size_t i = index_of(res.delays_us, d);
    if (i == res.delays_us.size()) continue;
    // The same comparison for the shape whose ids are rewritten. It has no target and is shown for
    // information.
    const Runs& r = res.runs[i][with_ids];
    table.add(
        {fmt::format("5 networks, soju's message ids, at +{}: move / binary-COPY ceiling", delay_label(d)),
         "-",
         fmt::format("{} ({} against {})", ratio(median_ratio(r.move, r.ceiling)), millis(median(r.move)),
                     millis(median(r.ceiling)))});
  }
  if (const std::size_t i = index_of(res.delays_us, 0); i < res.delays_us.size())
    table.add({"5 networks, no added delay (loopback through the relay)", "no slower",
               millis(median(res.runs[i][1].move))});
  // Adds nothing if the batch was switched off, since the list is then empty.
  for (const BatchResult& r : batches)
    table.add({fmt::format("batch of {} users of {} rows at +{}, --jobs {}", b.batch_users,
                           hundred_rows_shape.rows(), delay_label(b.batch_delay_us), r.jobs),
               "at least 5 times before", fmt::format("{:.1f} users/s", r.users_per_second)});
  table.print();
}

}  // namespace

void roundtrips_section(const RoundTripBench& b) {
  heading(
      fmt::format("Round trips and time of a move on soju's full schema, {} server", b.label),
      "`brindle migrate` in its default mode, whole process, against the binary-COPY ceiling of the same "
      "rows (both sessions connected side by side; per table one binary `COPY ... TO STDOUT` piped into "
      "`COPY ... FROM STDIN` in one target transaction; commit; the user deleted from the source; no checks, "
      "no new ids), through the relay at each added delay. The history tables are there and hold nothing "
      "for the user. The users' channels and delivery receipts hold texts that are not message ids, which a "
      "move keeps, but for \"5, soju's ids\": soju's own ids naming the user's networks, all of which a "
      "move rewrites. Round trips: on all connections together; in a row (each began after an answer to the "
      "one before, on whichever connection), counted by the relay; connections the move opened. Waiting: "
      "round trips in a row times the round trip, over the move's time.");
  {
    // The block ends the helper connections before the databases are dropped: PostgreSQL refuses
    // to drop a database that still has sessions.
    Databases dbs(b);
    const Results res = measure_moves(b, dbs);
    print_moves(b, res);
    heading("Round trips in a row, counted and from the time",
            "From the time: (median time at the delay - median time at 0 ms) / (round trip at the delay - "
            "round trip at 0 ms). Counted is an upper bound, from the time a lower one where work overlaps "
            "the waits.");
    print_serial(res);
    heading(
        "Time against networks, the rows about the same",
        "Time of the default move of each user over that of the 1-network user, per delay (medians of the "
        "ratios within one repetition).");
    print_networks(res);
    std::vector<BatchResult> batches;
    // A batch size of zero skips the batch and leaves its result list empty.
    if (b.batch_users > 0) batches = batch(b, dbs);
    print_targets(res, batches, b);
  }
  // Connects to another database because PostgreSQL cannot drop the one a session is connected to.
  Db admin(with_dbname(b.server, "postgres"));
  // A database name cannot be sent as a parameter, so it is joined into the text; both names are
  // constants from this file.
  for (const auto db : {source_db, target_db}) admin.exec("DROP DATABASE IF EXISTS " + std::string(db));
}

}  // namespace brindle::bench
