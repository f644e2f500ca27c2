// brindle_bench: times migrations on real servers and prints Markdown tables.
//
// It expects two PostgreSQL servers on 127.0.0.1 that trust the postgres
// user (scripts/bench starts them): one with the durable defaults, one with
// fsync=off. Each gets a source and a target database with the soju-like
// schema; every repetition empties both and seeds the user afresh.
#include "blocking_migrate.hpp"
#include "db.hpp"
#include "delay_relay.hpp"
#include "measure.hpp"
#include "history.hpp"
#include "memory.hpp"
#include "report.hpp"
#include "roundtrips.hpp"
#include "seed.hpp"

#include <fmt/core.h>
#include <fmt/os.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle::bench {
namespace {

// Both servers use the same two database names, so a pair of connection strings differs from
// another pair by the port alone.
constexpr std::string_view source_db = "bench_source";
constexpr std::string_view target_db = "bench_target";

// It carries no dbname, because create_soju_database, roundtrips_section and history_section take
// the server by itself, while pair_at adds the database afterwards.
std::string server_conninfo(std::uint16_t port) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=postgres";
}

// The port may be a server's own or that of a DelayRelay in front of it. Either way the strings
// name the same two databases, and a relay's port puts the source and the target connection behind
// that one relay, so its delay and its count cover both sides.
Pair pair_at(std::uint16_t port) {
  return {with_dbname(server_conninfo(port), source_db), with_dbname(server_conninfo(port), target_db)};
}

// This must agree with Server::prepare, whose default prefix is the shape's name and a dash, and
// whose seeded users are numbered from 1. If either side changes, check_moved looks for a user
// that was not seeded.
std::string username_of(const Shape& shape) { return std::string(shape.name) + "-1"; }

struct Options {
  // Zero stands for a port not given. main() refuses that for both ports, except that --profile
  // does without the durable one.
  std::uint16_t durable_port = 0;
  std::uint16_t nofsync_port = 0;
  // When empty, the sections that need the program are skipped, and the counts, memory and
  // pipeline sections leave out their command-line parts.
  std::string cli;
  std::string out = ".";
  // Cuts the repetitions to one, leaves the huge user out of the loopback tables, and shrinks the
  // memory loops, the list of delays and the message history.
  bool quick = false;
  // Section names as given to --only; an empty set selects every section.
  std::set<std::string> only;
  // --profile WAY USER REPS: only migrate that user that way, for a profiler.
  std::string profile_way;
  // A key of the shapes map in profile(), not necessarily the name that the shape itself carries.
  std::string profile_shape;
  int profile_reps = 0;
};

// One server, its two databases and helper connections to them.
class Server {
 public:
  // The databases have to exist before anything can connect to them. That is why the two
  // connections are optionals filled in the body, after both create calls, and not members built
  // in the initialiser list.
  Server(std::string label, std::uint16_t port) : label_(std::move(label)), port_(port) {
    create_soju_database(server_conninfo(port), source_db);
    create_soju_database(server_conninfo(port), target_db);
    source_.emplace(pair_at(port).source);
    target_.emplace(pair_at(port).target);
  }

  const std::string& label() const { return label_; }
  // A short name for use in data file names, since the other label, "fsync=off", has an equals
  // sign in it. Any label but "durable" gives "nofsync", so a third server would need a case of
  // its own, or its files would overwrite those of the second.
  std::string file_label() const { return label_ == "durable" ? "durable" : "nofsync"; }
  std::uint16_t port() const { return port_; }
  Pair pair() const { return pair_at(port_); }

  // Empties both databases and seeds `users` users of `shape` into the source.
  void prepare(const Shape& shape, int users = 1, std::string_view prefix = {}) {
    // The previous migration left its user in the target. Without emptying that side too, the next
    // run would meet the old rows, and check_moved could count a user that the new run did not
    // bring.
    truncate_soju_tables(*source_);
    truncate_soju_tables(*target_);
    // With no prefix the names follow the shape, as username_of expects. The batch section passes
    // "batch-" and 200 users, and writes the same names to its users file.
    seed_users(*source_, prefix.empty() ? std::string(shape.name) + "-" : std::string(prefix), users, shape);
  }

  // Throws unless the source no longer holds `username` and the target does.
  void check_moved(const std::string& username) {
    // scalar() gives the count as text, hence the comparison with "0" and "1". These queries, like
    // the seeding, go over the helper connections straight to the server, so they neither wait for
    // a relay nor add to its round trips.
    if (source_->scalar("SELECT count(*) FROM \"User\" WHERE username = $1", {username}) != "0" ||
        target_->scalar("SELECT count(*) FROM \"User\" WHERE username = $1", {username}) != "1")
      throw std::runtime_error("after the migration " + username + " is not where it belongs");
  }

  // Reads through the source connection, but the settings asked for here describe the server as a
  // whole. current_setting() is a function, so the name can be bound as a parameter, which SHOW
  // would not accept.
  std::string setting(const std::string& name) {
    return source_->scalar("SELECT current_setting($1)", {name});
  }

 private:
  std::string label_;
  std::uint16_t port_;
  std::optional<Db> source_;
  std::optional<Db> target_;
};

// How many times each shape is migrated per way on each kind of link;
// `main_only` leaves out the ways beyond the main three, to save time.
struct Plan {
  // Plans are written as brace lists, so the order of the fields matters: {&huge_shape, 1, true}
  // means one repetition of the huge user with the main three ways.
  const Shape* shape;
  int reps;
  bool main_only = false;
};

// The three ways the targets compare, and with them the prepared-statement
// cache against its own floor.
const std::vector<Way> main_ways{Way::brindle, Way::floor, Way::usual};
// throughput_section adds the two ratio columns about the prepared ways when it finds them in the
// list it is given, so passing main_ways instead makes a narrower table.
const std::vector<Way> all_ways{Way::brindle, Way::floor, Way::usual, Way::brindle_cached,
                                Way::floor_prepared};

// Every repetition's times per way. The ways take turns within each
// repetition, in an order that rotates, so that drift in the server favours
// none of them.
struct Comparison {
  // Index i is repetition i for each way, in both maps. ratio() relies on this to pair times that
  // were taken close together, so a way must not skip or repeat a repetition.
  std::map<Way, std::vector<double>> wall;
  std::map<Way, std::vector<double>> cpu;

  // compare() creates an entry with the first time it records, so a way dropped by main_only has
  // none.
  bool has(Way w) const { return wall.contains(w); }
  double seconds(Way w) const {
    // NaN stands for "not measured" and passes through the callers' arithmetic, where zero would
    // turn into an infinite rate.
    return has(w) ? median(wall.at(w)) : std::numeric_limits<double>::quiet_NaN();
  }
  double cpu_seconds(Way w) const {
    return has(w) ? median(cpu.at(w)) : std::numeric_limits<double>::quiet_NaN();
  }
  // Time of `a` over time of `b`: the median of the ratios within each
  // repetition, where the two ran close together, so that a slow
  // spell of the machine counts against neither.
  double ratio(Way a, Way b) const {
    // at() would throw for a way that was left out, so that case is settled before the loop.
    if (!has(a) || !has(b)) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> r;
    // With times 1.0, 3.0, 1.2 for a and 0.5, 1.5, 1.0 for b, the ratios are 2.0, 2.0 and 1.2, and
    // the median is 2.0. Dividing the medians, 1.2 by 1.0, would have given 1.2, because the slow
    // second repetition shifts which runs are compared.
    for (std::size_t i = 0; i < wall.at(a).size(); ++i) r.push_back(wall.at(a)[i] / wall.at(b)[i]);
    return median(r);
  }
};

// Runs plan.reps rounds, each with every chosen way on a freshly seeded user, and collects wall
// and CPU times. `ways` is taken by value because main_only prunes it here without touching the
// caller's list.
Comparison compare(Server& server, const Pair& pair, const Plan& plan, std::vector<Way> ways) {
  if (plan.main_only)
    std::erase_if(ways,
                  [](Way w) { return std::find(main_ways.begin(), main_ways.end(), w) == main_ways.end(); });
  Comparison c;
  const std::string user = username_of(*plan.shape);
  for (int rep = 0; rep < plan.reps; ++rep) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      // With three ways, repetition 0 runs them as 0 1 2, repetition 1 as 1 2 0 and repetition 2
      // as 2 0 1; repetition 3 starts over. Each way thus takes each place once in three rounds.
      const Way way = ways[(k + static_cast<std::size_t>(rep)) % ways.size()];
      // A migration uses up its user by moving it away, so seeding is needed before each run, not
      // once per repetition. It happens before the timed call and is not part of the result.
      server.prepare(*plan.shape);
      const Timing t = time_migration(way, pair, user);
      c.wall[way].push_back(t.seconds);
      c.cpu[way].push_back(t.cpu_seconds);
      // Throws if the user did not arrive, so that a way that did less work cannot enter the table
      // with a good time.
      server.check_moved(user);
    }
  }
  return c;
}

// A table of rows/s per way and shape, written also as a gnuplot data file.
void throughput_section(Server& server, const Options& o, const std::vector<Plan>& plans,
                        std::chrono::microseconds delay, const std::vector<Way>& ways) {
  // Declared outside the `if` because `pair` names the relay's port until the last plan has run.
  // Without a delay there is no relay at all, so the loopback figures do not include the cost of a
  // process in between.
  std::optional<DelayRelay> relay;
  Pair pair = server.pair();
  if (delay.count() > 0) {
    relay.emplace(server.port(), delay);
    pair = pair_at(relay->port());
  }
  // Always taken on the server's own port, so that the heading can show the link with and without
  // the relay. With no delay both measurements use the same path, and only this one is printed.
  const double direct_rtt = round_trip_seconds(server.pair().source);
  const double relayed_rtt = round_trip_seconds(pair.source);
  auto has = [&](Way w) { return std::find(ways.begin(), ways.end(), w) != ways.end(); };
  // The delay is held in microseconds and shown in milliseconds, so 500 appears as 0.5 ms. It
  // applies to each direction, and a round trip therefore grows by at least twice that.
  const std::string link =
      delay.count() == 0 ? "loopback"
                         : fmt::format("{} ms added each way", static_cast<double>(delay.count()) / 1000.0);
  heading(fmt::format("Rows per second, {} server, {}", server.label(), link),
          fmt::format("Round trip of a bare `SELECT 1`, median of 200: {:.0f} µs direct{}.", direct_rtt * 1e6,
                      delay.count() == 0 ? std::string()
                                         : fmt::format(", {:.0f} µs through the relay", relayed_rtt * 1e6)));
  fmt::print(
      "Rows per second are rows moved over the median time. Each ratio is a ratio of times, "
      "the median over the repetitions of the ratio within one repetition (brindle/floor: "
      "1.00 is the floor, lower is better; usual/brindle and brindle/cached: above 1 means "
      "the second is faster).\n\n");

  std::vector<std::string> header{"user", "rows", "reps"};
  for (Way w : ways) header.emplace_back(name_of(w));
  // Copied before the ratio columns are added, because the CPU table has only the columns for the
  // user and the ways.
  std::vector<std::string> cpu_header = header;
  header.insert(header.end(), {"brindle/floor", "usual/brindle"});
  if (has(Way::brindle_cached)) header.emplace_back("brindle/cached");
  if (has(Way::floor_prepared)) header.emplace_back("cached/floor prepared");
  // The header is final here. The cells pushed for each plan below must follow the same order and
  // the same has() conditions, or the columns shift.
  Table table(header);
  Table cpu_table(cpu_header);

  // The delay is part of the name so that the tables of one server do not overwrite each other:
  // 500 µs on the durable server gives throughput-durable-500us.dat.
  const std::string data_path =
      fmt::format("{}/throughput-{}-{}us.dat", o.out, server.file_label(), delay.count());
  auto data = fmt::output_file(data_path);
  data.print("# rows");
  for (Way w : ways) data.print(" \"{}\"", name_of(w));
  data.print("\n");

  for (const Plan& plan : plans) {
    const Comparison m = compare(server, pair, plan, ways);
    const double rows = static_cast<double>(plan.shape->rows());
    std::vector<std::string> cells{std::string(plan.shape->name), count(plan.shape->rows()),
                                   std::to_string(plan.reps)};
    // Taken while `cells` holds just the three leading columns, which the two tables share.
    std::vector<std::string> cpu_cells = cells;
    data.print("{}", plan.shape->rows());
    for (Way w : ways) {
      cells.push_back(rate(rows / m.seconds(w)));
      // Seconds over rows, times a million: 0.02 s of CPU for 1,000 rows is 20.00 µs per row. A
      // way that was left out shows a dash.
      cpu_cells.push_back(m.has(w) ? fmt::format("{:.2f}", m.cpu_seconds(w) / rows * 1e6) : "-");
      // A missing way still needs its word here, since gnuplot finds columns by position and reads
      // NaN as a point to leave out.
      data.print(" {}", m.has(w) ? fmt::format("{:.1f}", rows / m.seconds(w)) : "NaN");
    }
    data.print("\n");
    // These are ratios of times, not of the rates in the cells before them, so brindle/floor at
    // 1.25 means that brindle took a quarter longer.
    cells.push_back(ratio(m.ratio(Way::brindle, Way::floor)));
    cells.push_back(ratio(m.ratio(Way::usual, Way::brindle)));
    if (has(Way::brindle_cached)) cells.push_back(ratio(m.ratio(Way::brindle, Way::brindle_cached)));
    if (has(Way::floor_prepared)) cells.push_back(ratio(m.ratio(Way::brindle_cached, Way::floor_prepared)));
    table.add(std::move(cells));
    cpu_table.add(std::move(cpu_cells));
  }
  table.print();
  fmt::print("Client CPU (user + system) per row moved, microseconds, median:\n\n");
  cpu_table.print();
}

// brindle and the floor must send the same statements in the same order to
// the same sides, or the comparison means nothing.
void check_section(Server& server) {
  heading("Same statements", "brindle (recorded through a decorator) against the blocking loop, small user.");
  const std::string user = username_of(small_shape);
  // Both sides have to start from the same rows. The recorded run moves the user to the target, so
  // it is seeded again below for the blocking loop.
  server.prepare(small_shape);
  const auto lib = brindle_statements(server.pair(), user);
  server.prepare(small_shape);
  std::vector<SentStatement> floor;
  {
    Db source(server.pair().source);
    Db target(server.pair().target);
    blocking_migrate(source.get(), target.get(), user, SendStyle::floor, &floor);
  }
  if (lib != floor) {
    // Runs to the longer of the two lists, so that a list that merely stops early is reported as
    // well: with 10 statements against 9, number 10 is shown beside "(none)". The two bounds tests
    // come before the comparison and keep it from reading past the shorter list.
    for (std::size_t i = 0; i < std::max(lib.size(), floor.size()); ++i) {
      if (i >= lib.size() || i >= floor.size() || !(lib[i] == floor[i])) {
        fmt::print(stderr, "statement {} differs:\n  brindle: {}\n  floor:   {}\n", i + 1,
                   i < lib.size() ? lib[i].sql : "(none)", i < floor.size() ? floor[i].sql : "(none)");
        break;
      }
    }
    throw std::runtime_error("brindle and the floor send different statements");
  }
  // counts_section prints shape->statements() as a figure without counting anything itself. This
  // compares that formula with what was really sent for the small user.
  if (static_cast<std::int64_t>(lib.size()) != small_shape.statements())
    throw std::runtime_error("the small user took an unexpected number of statements");
  fmt::print("Identical: {} statements, in the same order, to the same sides.\n\n", lib.size());
}

// The sections here start the brindle program through this function, and so share one log in the
// output folder.
CliRun cli_checked(const Options& o, const std::vector<std::string>& args) {
  return run_cli_checked(o.cli, args, o.out + "/cli.log");
}

struct CliMode {
  std::string name;
  std::vector<std::string> flags;
};

// The order is part of the meaning: counts_section takes the first and the last mode, and
// memory_section the first. The default must stay in front and the mode with the least work at the
// end.
const std::vector<CliMode>& cli_modes() {
  static const std::vector<CliMode> modes{
      {"transaction + verification (default)", {}},
      {"transaction, --no-verify", {"--no-verify"}},
      {"--no-transaction, verification", {"--no-transaction"}},
      {"--no-transaction --no-verify", {"--no-transaction", "--no-verify"}},
  };
  return modes;
}

// The command line end to end against the library call, same user, same server.
void cli_section(Server& server, const Options& o, const std::vector<Plan>& plans) {
  heading(fmt::format("Command line end to end, {} server, loopback", server.label()),
          "Whole process (start, connect, checks, migration, exit) against the library call alone "
          "(connections already open).");
  Table table({"user", "rows", "reps", "way", "median", "rows/s", "time / migrate_user"});
  const Pair pair = server.pair();
  for (const Plan& plan : plans) {
    const std::string user = username_of(*plan.shape);
    const double rows = static_cast<double>(plan.shape->rows());
    std::vector<double> lib;
    // One list per mode, with the same index as in cli_modes().
    std::vector<std::vector<double>> cli(cli_modes().size());
    for (int rep = 0; rep < plan.reps; ++rep) {
      server.prepare(*plan.shape);
      // The library call belongs to the same repetition as the command lines that it is the base
      // for, so a slow spell of the server is likely to touch them together.
      lib.push_back(time_migration(Way::brindle, pair, user).seconds);
      for (std::size_t m = 0; m < cli_modes().size(); ++m) {
        server.prepare(*plan.shape);
        cli[m].push_back(cli_checked(o, cli_args(pair, cli_modes()[m].flags, {user})).seconds);
        server.check_moved(user);
      }
    }
    const double base = median(lib);
    table.add({std::string(plan.shape->name), count(plan.shape->rows()), std::to_string(plan.reps),
               "migrate_user (library)", millis(base), rate(rows / base), "1.00"});
    for (std::size_t m = 0; m < cli_modes().size(); ++m) {
      const double t = median(cli[m]);
      // Here the ratio is between two medians, unlike Comparison::ratio: 30 ms against a base of
      // 20 ms gives 1.5.
      table.add({"", "", "", "brindle migrate, " + cli_modes()[m].name, millis(t), rate(rows / t),
                 ratio(t / base)});
    }
  }
  table.print();
}

// Statements and round trips per row, counted by a zero-delay relay.
void counts_section(Server& server, const Options& o) {
  heading("Statements and round trips per row",
          "Round trips counted by the relay (a round trip starts each time the client sends after "
          "the server answered); connecting is not counted for the library ways, and is for the "
          "command line.");
  // With zero delay the relay serves as a counter. Both connections of the pair go through its
  // port, so the trips to the source and to the target end up in one number.
  DelayRelay relay(server.port(), std::chrono::microseconds(0));
  const Pair pair = pair_at(relay.port());
  Table table({"user", "rows", "way", "statements", "round trips", "statements/row", "round trips/row"});
  for (const Shape* shape : {&small_shape, &medium_shape}) {
    const std::string user = username_of(*shape);
    const double rows = static_cast<double>(shape->rows());
    // A per_row of 0 means that the number of statements is not known, as for the command line,
    // and prints a dash. Round trips per row are worked out for both kinds.
    auto add = [&](std::string way, std::string statements, std::uint64_t trips, double per_row) {
      table.add({std::string(shape->name), count(shape->rows()), std::move(way), std::move(statements),
                 count(static_cast<long long>(trips)), per_row > 0 ? fmt::format("{:.4f}", per_row) : "-",
                 fmt::format("{:.4f}", static_cast<double>(trips) / rows)});
    };
    for (Way way : all_ways) {
      server.prepare(*shape);
      // The callback sets the counter to zero from inside time_migration, after connecting, which
      // leaves the migration's own trips. Resetting before the call would count the start-up of
      // both connections too.
      time_migration(way, pair, user, [&] { relay.reset_round_trips(); });
      const auto trips = relay.round_trips();
      const auto statements = shape->statements();
      add(std::string(name_of(way)), count(statements), trips, static_cast<double>(statements) / rows);
    }
    if (!o.cli.empty()) {
      for (const CliMode& mode : {cli_modes().front(), cli_modes().back()}) {
        server.prepare(*shape);
        // The command line connects in its own process, where no callback can reach, so the reset
        // comes before it starts and connecting is counted.
        relay.reset_round_trips();
        cli_checked(o, cli_args(pair, mode.flags, {user}));
        add("brindle migrate, " + mode.name, "-", relay.round_trips(), 0);
      }
    }
  }
  table.print();
}

// Splits at any run of white space. An empty line gives no words, and so matches none of the
// record types that memory_section looks for.
std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

void memory_section(Server& server, const Options& o, int big_repeats, int small_repeats) {
  heading(fmt::format("Memory, {} user ({} rows in one network), {} server", huge_shape.name,
                      count(huge_shape.rows()), server.label()),
          "Measured in a child process that migrates on the same two connections again and again; "
          "peak is the kernel's high-water mark of resident memory during one migration.");
  // channel_read_size queries the source, so the user has to be there first. The size on the wire
  // that it returns is what the peaks below are divided by.
  server.prepare(huge_shape);
  const ResultSize size = channel_read_size(server.pair().source, username_of(huge_shape));
  Table sizes({"largest result (the channel read)", "rows", "on the wire", "values alone", "held by libpq"});
  sizes.add({"", count(static_cast<long long>(size.rows)), mib(static_cast<double>(size.wire_bytes)),
             mib(static_cast<double>(size.value_bytes)), mib(static_cast<double>(size.libpq_bytes))});
  sizes.print();

  const std::string path = o.out + "/memory-child.txt";
  // Removes the results of an earlier run, which could otherwise be taken for the child's. The
  // return value is ignored because having no such file is the normal case.
  std::remove(path.c_str());
  char self[4096];
  // readlink() does not end its result with a zero byte, so one byte of the buffer is held back
  // for it and written at self[n].
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program's path");
  self[n] = '\0';
  // Starts this same program again with the arguments that main() checks for first. The high-water
  // mark belongs to a whole process, and this one may already have grown through earlier sections,
  // so a new process is needed for a meaningful baseline.
  const CliRun child = run_cli(self,
                               {"--memory-child", std::to_string(server.port()), std::to_string(big_repeats),
                                std::to_string(small_repeats)},
                               path);
  if (child.exit_code != 0) throw std::runtime_error("the memory child failed; see " + path);

  std::ifstream in(path);
  // The child reports resident memory in KiB and heap in bytes, and mib() takes bytes, so the
  // former is multiplied by 1024 and the latter is not. The baseline line has to come before the
  // "big" lines, whose peaks are reduced by it.
  double baseline_kib = 0;
  double baseline_heap = 0;
  Table table({"migration", "peak RSS", "peak - baseline", "(peak - baseline) / wire size", "RSS after",
               "heap in use after"});
  std::vector<std::pair<int, std::string>> small_samples;
  for (std::string line; std::getline(in, line);) {
    const auto w = split_words(line);
    if (w.size() == 3 && w[0] == "baseline") {
      baseline_kib = std::stod(w[1]);
      baseline_heap = std::stod(w[2]);
      table.add({"baseline (after one small migration)", "-", "-", "-", mib(baseline_kib * 1024),
                 mib(baseline_heap)});
    } else if (w.size() == 5 && w[0] == "big") {
      // The fields are the number of the run, the peak, the resident size afterwards and the heap
      // in use. A peak of 61,440 KiB over a baseline of 20,480 is 40 MiB; with 20 MiB on the wire
      // the ratio is 2.
      const double peak = std::stod(w[2]);
      table.add({std::string(huge_shape.name) + " #" + w[1], mib(peak * 1024),
                 mib((peak - baseline_kib) * 1024),
                 ratio((peak - baseline_kib) * 1024 / static_cast<double>(size.wire_bytes)),
                 mib(std::stod(w[3]) * 1024), mib(std::stod(w[4]))});
    } else if (w.size() == 4 && w[0] == "small") {
      const int i = std::stoi(w[1]);
      // Prints a sample that is enough to show whether memory keeps growing: of 200 small
      // migrations numbers 1, 10, 100 and 200, and of 20 numbers 1, 10 and 20.
      if (i == 1 || i == 10 || i % 100 == 0 || i == small_repeats)
        table.add({"small #" + w[1], "-", "-", "-", mib(std::stod(w[2]) * 1024), mib(std::stod(w[3]))});
    }
  }
  table.print();

  if (!o.cli.empty()) {
    Table cli({"command line on the huge user", "peak RSS (whole process)"});
    // The program is a fresh process for each run, so its peak is shown whole, with no baseline
    // taken off.
    for (const CliMode& mode : {cli_modes().front()}) {
      server.prepare(huge_shape);
      const CliRun run = cli_checked(o, cli_args(server.pair(), mode.flags, {username_of(huge_shape)}));
      cli.add({"brindle migrate, " + mode.name, mib(static_cast<double>(run.max_rss_kib) * 1024)});
    }
    cli.print();
  }
}

// Many small users through the command line, with several jobs at once.
void batch_section(Server& server, const Options& o, int users, int reps) {
  heading(fmt::format("Batch of {} small users, command line, {} server", users, server.label()),
          "brindle migrate --users-from FILE --jobs N, whole process; default mode (transaction "
          "and verification per user).");
  const std::string file = o.out + "/batch-users.txt";
  {
    // The block closes the stream, and so writes out its buffer, before the first command line
    // reads the file. The names must match what prepare() seeds with the prefix "batch-".
    std::ofstream names(file);
    for (int i = 1; i <= users; ++i) names << "batch-" << i << "\n";
  }
  Table table({"jobs", "reps", "median", "users/s", "rows/s", "speed-up over --jobs 1"});
  // Filled in by the run with one job, which must therefore stay first in the list below; each
  // speed-up is this median over that of the row. With 8 s for one job and 2 s for four, the four
  // jobs show 4.
  double one = 0;
  for (int jobs : {1, 2, 4, 8}) {
    std::vector<double> t;
    for (int rep = 0; rep < reps; ++rep) {
      // The whole set of users is seeded again for each repetition, since one run moves them all
      // away. The time taken is that of the process alone.
      server.prepare(small_shape, users, "batch-");
      t.push_back(
          cli_checked(o, cli_args(server.pair(), {"--jobs", std::to_string(jobs), "--users-from", file}, {}))
              .seconds);
      server.check_moved("batch-" + std::to_string(users));
    }
    const double m = median(t);
    if (jobs == 1) one = m;
    table.add({std::to_string(jobs), std::to_string(reps), millis(m), rate(users / m),
               rate(static_cast<double>(users) * static_cast<double>(small_shape.rows()) / m),
               ratio(one / m)});
  }
  table.print();
}

// The pipelined default against one statement at a time: the whole command
// line on the 17,750-row user, on loopback on both servers and with added
// latency on the durable one; the library's two ways of parsing inside the
// pipeline; round trips per user as the networks grow.
void pipeline_section(Server& durable, Server& nofsync, const Options& o) {
  const Shape& shape = typical_shape;
  const std::string user = username_of(shape);
  const std::vector<std::string> piped_flags{};
  const std::vector<std::string> plain_flags{"--no-pipeline"};
  // Used for the runs in this section except one at a time under added latency, which gets a
  // single run because of its length.
  const int reps = o.quick ? 1 : 3;

  // Both command-line modes through `pair`, taking turns; times per mode.
  auto cli_pair = [&](Server& server, const Pair& pair, int piped_reps, int plain_reps) {
    std::vector<double> piped, plain;
    // The two counts may differ. With 3 and 1, repetition 0 runs both modes, and repetitions 1 and
    // 2 run the pipelined one alone. Both lists start at repetition 0, so equal indexes still mean
    // the same repetition, which speedup() depends on.
    for (int rep = 0; rep < std::max(piped_reps, plain_reps); ++rep) {
      if (rep < plain_reps) {
        server.prepare(shape);
        plain.push_back(cli_checked(o, cli_args(pair, plain_flags, {user})).seconds);
        server.check_moved(user);
      }
      if (rep < piped_reps) {
        server.prepare(shape);
        piped.push_back(cli_checked(o, cli_args(pair, piped_flags, {user})).seconds);
        server.check_moved(user);
      }
    }
    return std::pair{piped, plain};
  };
  // Ratio of one-at-a-time over pipelined, within each repetition where both ran.
  auto speedup = [](const std::vector<double>& piped, const std::vector<double>& plain) {
    std::vector<double> r;
    // Stops at the shorter list, so three pipelined runs against one plain run give one ratio.
    // Above 1 means that the pipeline is faster: 12 s over 0.5 s is 24.
    for (std::size_t i = 0; i < std::min(piped.size(), plain.size()); ++i) r.push_back(plain[i] / piped[i]);
    return median(r);
  };

  if (!o.cli.empty()) {
    heading(fmt::format("Pipelined writes, command line, {} rows under {} networks, loopback", shape.rows(),
                        shape.networks),
            "`brindle migrate` whole process in its default mode (transaction, pipelined writes, "
            "verification, left-behind check) against `--no-pipeline` (one statement at a time), "
            "same run, taking turns.");
    Table table({"server", "reps", "default (pipelined)", "--no-pipeline", "speed-up"});
    // Both servers go through the same steps, so the two rows differ by what a durable commit
    // costs.
    for (Server* server : {&durable, &nofsync}) {
      const auto [piped, plain] = cli_pair(*server, server->pair(), reps, reps);
      table.add({server->label(), std::to_string(reps), millis(median(piped)), millis(median(plain)),
                 fmt::format("{:.1f}×", speedup(piped, plain))});
    }
    table.print();
  }

  heading("Parsing inside the pipeline, library",
          "migrate_user in a transaction on both sides, pipelined: each statement text parsed once "
          "into the unnamed statement (the default) against every statement parsed, bound and "
          "executed; and one statement at a time without a transaction, for scale.");
  Table parse_table({"server", "link", "reps", "one at a time", "pipelined, parse each",
                     "pipelined, parse once", "parse each / parse once"});
  // Includes the way without a pipeline, for scale. The row with added latency passes a shorter
  // list, and its cell for that way then shows a dash.
  const std::vector<Way> parse_ways{Way::brindle, Way::brindle_pipelined_reparse, Way::brindle_pipelined};
  auto parse_row = [&](Server& server, std::chrono::microseconds delay, int r, std::vector<Way> ways) {
    // Lives until the end of the lambda, beyond compare(), whose migrations connect through its
    // port.
    std::optional<DelayRelay> relay;
    Pair pair = server.pair();
    if (delay.count() > 0) {
      relay.emplace(server.port(), delay);
      pair = pair_at(relay->port());
    }
    // Gives no main_only, which stays false. Setting it would remove both pipelined ways, as they
    // are not among main_ways.
    const Comparison m = compare(server, pair, {&shape, r}, ways);
    parse_table.add({server.label(),
                     delay.count() == 0 ? "loopback" : fmt::format("+{} ms each way", delay.count() / 1000.0),
                     std::to_string(r), m.has(Way::brindle) ? millis(m.seconds(Way::brindle)) : "-",
                     millis(m.seconds(Way::brindle_pipelined_reparse)),
                     millis(m.seconds(Way::brindle_pipelined)),
                     ratio(m.ratio(Way::brindle_pipelined_reparse, Way::brindle_pipelined))});
  };
  parse_row(nofsync, std::chrono::microseconds(0), reps, parse_ways);
  parse_row(durable, std::chrono::microseconds(0), reps, parse_ways);
  // One at a time would take a minute here; the two pipelined ways only.
  parse_row(durable, std::chrono::microseconds(2000), reps,
            {Way::brindle_pipelined_reparse, Way::brindle_pipelined});
  parse_table.print();

  if (!o.cli.empty()) {
    heading(fmt::format("Time against added latency, command line, durable server, {} rows", shape.rows()),
            "The relay adds the delay to each direction. One statement at a time is run once per "
            "delay (it takes rows × round trip).");
    Table table({"added each way", "round trip", "default (pipelined)", "--no-pipeline", "speed-up"});
    auto data = fmt::output_file(o.out + "/pipeline-latency.dat");
    data.print("# added_ms_each_way pipelined_s no_pipeline_s\n");
    const std::vector<int> delays_us =
        o.quick ? std::vector<int>{0, 2000} : std::vector<int>{0, 500, 1000, 2000};
    // At 2,000 µs each way a round trip takes at least 4 ms. By the rule of rows × round trip,
    // 17,750 rows then need about 71 s one statement at a time, hence the single plain run per
    // delay.
    for (int d : delays_us) {
      std::optional<DelayRelay> relay;
      Pair pair = durable.pair();
      if (d > 0) {
        relay.emplace(durable.port(), std::chrono::microseconds(d));
        pair = pair_at(relay->port());
      }
      // Measured through the same pair that the migrations use, so the column shows what the relay
      // really adds and not just twice the nominal delay.
      const double rtt = round_trip_seconds(pair.source);
      const auto [piped, plain] = cli_pair(durable, pair, reps, 1);
      table.add({fmt::format("{} ms", d / 1000.0), fmt::format("{:.2f} ms", rtt * 1e3), millis(median(piped)),
                 millis(median(plain)), fmt::format("{:.1f}×", speedup(piped, plain))});
      // The delay is in milliseconds and both times are in seconds, as the first line of the file
      // says.
      data.print("{} {:.4f} {:.4f}\n", d / 1000.0, median(piped), median(plain));
    }
    table.print();
  }

  heading("Round trips per user as the networks grow",
          "Counted by a zero-delay relay on the fsync=off server, both connections; the command line "
          "includes connecting, its checks and verification.");
  // Round trips do not depend on how fast a commit is, so the fsync=off server gives the same kind
  // of count in less time.
  DelayRelay relay(nofsync.port(), std::chrono::microseconds(0));
  const Pair pair = pair_at(relay.port());
  std::vector<std::string> header{"user", "networks", "rows", "library, pipelined"};
  if (!o.cli.empty()) header.insert(header.end(), {"command line, default", "command line, --no-pipeline"});
  Table trips(header);
  for (const Shape* s : {&one_network_shape, &five_network_shape, &twenty_network_shape}) {
    const std::string name = username_of(*s);
    std::vector<std::string> cells{std::string(s->name), std::to_string(s->networks), count(s->rows())};
    nofsync.prepare(*s);
    // The counter is reset after connecting for the library, while the command-line cells below
    // include connecting. The columns therefore start from different points.
    time_migration(Way::brindle_pipelined, pair, name, [&] { relay.reset_round_trips(); });
    cells.push_back(count(static_cast<long long>(relay.round_trips())));
    if (!o.cli.empty()) {
      // The order of the flags must follow the order of the two columns added to the header above.
      for (const auto* flags : {&piped_flags, &plain_flags}) {
        nofsync.prepare(*s);
        relay.reset_round_trips();
        cli_checked(o, cli_args(pair, *flags, {name}));
        nofsync.check_moved(name);
        // Reading the counter after check_moved is fine, because that check goes directly to the
        // server and not through the relay.
        cells.push_back(count(static_cast<long long>(relay.round_trips())));
      }
    }
    trips.add(std::move(cells));
  }
  trips.print();
}

void settings_section(Server& server) {
  fmt::print("- {} server: fsync={}, synchronous_commit={}, full_page_writes={}, wal_sync_method={}, {}\n",
             server.label(), server.setting("fsync"), server.setting("synchronous_commit"),
             server.setting("full_page_writes"), server.setting("wal_sync_method"),
             server.setting("server_version"));
}

// The name is compared as it stands, so it must be the same word that run() gives to section().
bool wanted(const Options& o, const std::string& section) {
  return o.only.empty() || o.only.contains(section);
}

// Repeats one way on one user on the fsync=off server, printing each run.
int profile(const Options& o) {
  // These keys are the words accepted on the command line and the ones that the usage text lists;
  // the three need to change together.
  const std::map<std::string, Way> ways{{"brindle", Way::brindle},
                                        {"cached", Way::brindle_cached},
                                        {"floor", Way::floor},
                                        {"usual", Way::usual},
                                        {"prepared", Way::floor_prepared}};
  const std::map<std::string, const Shape*> shapes{
      {"small", &small_shape}, {"medium", &medium_shape}, {"large", &large_shape}, {"huge", &huge_shape}};
  // Checked before the Server is built, so a mistyped word fails before any database is created.
  // It also makes the at() calls below certain to find their entries.
  if (!ways.contains(o.profile_way) || !shapes.contains(o.profile_shape))
    throw std::runtime_error(
        "--profile takes brindle|cached|floor|usual|prepared and small|medium|large|huge");
  const Shape& shape = *shapes.at(o.profile_shape);
  Server server("fsync=off", o.nofsync_port);
  // Seeding takes place between the measured runs and will show up in a profile of this process,
  // though not in the printed figures, which come from time_migration.
  for (int i = 0; i < o.profile_reps; ++i) {
    server.prepare(shape);
    const Timing t = time_migration(ways.at(o.profile_way), server.pair(), username_of(shape));
    fmt::print("{} {}: {} rows/s, client CPU {:.2f} us/row\n", o.profile_way, shape.name,
               rate(static_cast<double>(shape.rows()) / t.seconds),
               t.cpu_seconds / static_cast<double>(shape.rows()) * 1e6);
  }
  return 0;
}

int run(const Options& o) {
  // Comes before the servers are built, because under --profile the durable port may be missing.
  if (!o.profile_way.empty()) return profile(o);
  Server durable("durable", o.durable_port);
  Server nofsync("fsync=off", o.nofsync_port);
  const int q = o.quick ? 1 : 0;
  // The full number of repetitions is written at each call, and --quick turns any of them into 1.
  auto reps = [&](int full) { return q != 0 ? 1 : full; };

  settings_section(durable);
  settings_section(nofsync);
  fmt::print("\n");

  const auto started = std::chrono::steady_clock::now();
  // Skips a section that was not asked for, and otherwise reports its time on stderr, so that
  // stdout holds just the Markdown. An exception in a section goes on to main() and ends the whole
  // run.
  auto section = [&](const char* name, const std::function<void()>& body) {
    if (!wanted(o, name)) return;
    const auto start = std::chrono::steady_clock::now();
    body();
    fmt::print(stderr, "brindle_bench: {} took {:.0f} s ({:.0f} s so far)\n", name,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  };

  section("check", [&] { check_section(nofsync); });
  section("counts", [&] { counts_section(nofsync, o); });
  section("loopback", [&] {
    // Fewer repetitions as the users grow, to keep the total time in bounds. The huge user is
    // added once, with the main ways, and not at all under --quick.
    std::vector<Plan> fast{{&small_shape, reps(15)}, {&medium_shape, reps(9)}, {&large_shape, reps(3)}};
    if (!o.quick) fast.push_back({&huge_shape, 1, true});
    throughput_section(nofsync, o, fast, std::chrono::microseconds(0), all_ways);
    throughput_section(durable, o,
                       {{&small_shape, reps(9)}, {&medium_shape, reps(5)}, {&large_shape, reps(3), true}},
                       std::chrono::microseconds(0), all_ways);
  });
  // Added latency on the durable server only: the round trips dominate there
  // anyway, and the fsync=off server is for seeing the protocol's own cost.
  section("latency", [&] {
    // Passes main_ways, so these tables have no columns for the prepared ways.
    throughput_section(durable, o, {{&small_shape, reps(5)}, {&medium_shape, reps(3)}},
                       std::chrono::microseconds(500), main_ways);
    throughput_section(durable, o, {{&small_shape, reps(3)}, {&medium_shape, reps(1)}},
                       std::chrono::microseconds(2000), main_ways);
  });
  if (!o.cli.empty()) {
    section("cli", [&] {
      // These sections use the servers' own ports, so the process is timed without a relay.
      for (Server* s : {&durable, &nofsync})
        cli_section(*s, o, {{&small_shape, reps(7)}, {&medium_shape, reps(5)}});
    });
  }
  section("memory", [&] { memory_section(nofsync, o, o.quick ? 1 : 2, o.quick ? 20 : 200); });
  if (!o.cli.empty()) section("batch", [&] { batch_section(durable, o, 200, reps(3)); });
  section("pipeline", [&] { pipeline_section(durable, nofsync, o); });
  if (!o.cli.empty())
    section("roundtrips", [&] {
      // The section is given the server and its port, without the Server object, so it cannot use
      // prepare() or check_moved().
      roundtrips_section({.server = server_conninfo(durable.port()),
                          .port = durable.port(),
                          .label = durable.label(),
                          .cli = o.cli,
                          .out = o.out,
                          .reps = reps(5),
                          .batch_jobs = o.quick ? std::vector<int>{4} : std::vector<int>{1, 4},
                          .batch_reps = reps(3)});
    });
  if (!o.cli.empty())
    section("history", [&] {
      const int messages = o.quick ? 100'000 : 1'000'000;
      // Repetitions of one code spread wider than the move's own part
      // beyond the pipe (0.7 to 1.6 of it within one series): seven, so that
      // slow spells do not make the median.
      const int history_reps = reps(7);
      // target_server is left empty here, which means that source and target are on the one
      // server. text_pipe keeps its default, so the text COPY is timed as well.
      for (Server* s : {&nofsync, &durable})
        history_section({.server = server_conninfo(s->port()),
                         .label = s->label() + " server",
                         .cli = o.cli,
                         .out = o.out,
                         .messages = messages,
                         .reps = history_reps});
      // As between database hosts: the durable server takes the copy, the
      // other the source's reads and its deletion of the messages.
      history_section({.server = server_conninfo(nofsync.port()),
                       .target_server = server_conninfo(durable.port()),
                       .label = "two servers (source fsync=off, target durable)",
                       .cli = o.cli,
                       .out = o.out,
                       .messages = messages,
                       .reps = history_reps,
                       .text_pipe = false});
    });
  return 0;
}

// Exits with 2 for a wrong command line, apart from the 1 that main() returns for a failed run.
// Being noreturn, it can stand in branches that would otherwise have to supply a value.
[[noreturn]] void usage() {
  fmt::print(
      stderr,
      "usage: brindle_bench --durable-port N --nofsync-port N [--cli PATH] [--out DIR]\n"
      "                     [--quick] [--only "
      "check,counts,loopback,latency,cli,memory,batch,pipeline,roundtrips,history]\n"
      "                     [--profile brindle|cached|floor|usual|prepared small|medium|large|huge REPS]\n");
  std::exit(2);
}

}  // namespace
}  // namespace brindle::bench

int main(int argc, char** argv) {
  using namespace brindle::bench;
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    // This has to come before the option loop, which does not know the word and would end in
    // usage(). The order of the arguments is set by memory_section: port, repetitions of the huge
    // user, repetitions of the small one. The parent has already created the databases on that
    // port.
    if (args.size() == 4 && args[0] == "--memory-child") {
      return memory_child(pair_at(static_cast<std::uint16_t>(std::stoi(args[1]))), huge_shape,
                          std::stoi(args[2]), small_shape, std::stoi(args[3]));
    }
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Moves i on to the value it returns, so the loop goes on with the next option: for --cli at
      // index 2 it returns args[3], and the loop continues at 4. A missing value ends in usage().
      auto value = [&]() -> std::string {
        if (i + 1 >= args.size()) usage();
        return args[++i];
      };
      if (args[i] == "--durable-port")
        o.durable_port = static_cast<std::uint16_t>(std::stoi(value()));
      else if (args[i] == "--nofsync-port")
        o.nofsync_port = static_cast<std::uint16_t>(std::stoi(value()));
      else if (args[i] == "--cli")
        o.cli = value();
      else if (args[i] == "--out")
        o.out = value();
      else if (args[i] == "--quick")
        o.quick = true;
      else if (args[i] == "--profile") {
        // Three separate statements, since each call to value() moves on by one argument and the
        // order has to be way, user, repetitions.
        o.profile_way = value();
        o.profile_shape = value();
        o.profile_reps = std::stoi(value());
      } else if (args[i] == "--only") {
        std::istringstream in(value());
        // Splits at commas and leaves spaces in place, so "check, counts" would give a name that
        // matches no section. Giving --only twice adds to the set.
        for (std::string s; std::getline(in, s, ',');) o.only.insert(s);
      } else
        usage();
    }
    // Profiling uses the fsync=off server alone, so that port is always required and the durable
    // one just for the full run.
    if (o.nofsync_port == 0 || (o.durable_port == 0 && o.profile_way.empty())) usage();
    return run(o);
  } catch (const std::exception& e) {
    // Also reached when std::stoi meets a word that is not a number, as it reports that by
    // throwing.
    fmt::print(stderr, "brindle_bench: {}\n", e.what());
    return 1;
  }
}
