/*
 * Times the migration of one user through asynchronous connections, blocking libpq connections or
 * a child process. AsyncPair hides its coroutines behind blocking calls by running them on its own
 * io_context, and the blocking ways use a pair of Db handles instead. time_migration picks between
 * these, and a Stopwatch started after the connections open produces the Timing. Errors from
 * connecting or migrating asynchronously are turned into exceptions, so a failed run yields no
 * figure.
 */
#include "measure.hpp"

#include "db.hpp"
#include "support/hooked_client.hpp"
#include "support/process.hpp"
#include "support/run.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace brindle::bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// RUSAGE_THREAD counts the calling thread alone, so a difference of two readings means something
// only if both were taken on the same thread.
double thread_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto s = [](const timeval& t) {
    // Two seconds and 250000 microseconds become 2.25.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Measures from construction to stop().
class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(thread_cpu_seconds()) {}
  Timing stop() const { return {seconds_since(wall_), thread_cpu_seconds() - cpu_}; }

 private:
  Clock::time_point wall_;
  double cpu_;
};

// Turns a failed connect into an exception. conninfo is a reference held across the suspension, so
// the caller's string must live until the coroutine ends; AsyncPair awaits it at once.
asio::awaitable<pg::Connection> connect(const std::string& conninfo, pg::ConnectOptions options) {
  auto c = co_await pg::Connection::connect(conninfo, options);
  if (!c) throw std::runtime_error("connect: " + c.error().describe());
  co_return std::move(*c);
}

}  // namespace

AsyncPair::AsyncPair(const Pair& pair, pg::ConnectOptions options) {
  test::run_on(io_, [&]() -> asio::awaitable<void> {
    // The connections open one after the other, and both belong to io_. As io_ is declared before
    // them, it is destroyed after them.
    source_.emplace(co_await connect(pair.source, options));
    target_.emplace(co_await connect(pair.target, options));
  }());
}

// Takes the Client interface so that brindle_statements can pass recording wrappers. They must
// lead to this pair's connections, because io_ is the context being run.
void AsyncPair::migrate(pg::Client& source, pg::Client& target, const std::string& username) {
  test::run_on(io_, [&]() -> asio::awaitable<void> {
    auto moved = co_await migrate::migrate_user(source, target, username);
    if (!moved) throw std::runtime_error("migrate_user: " + migrate::describe(moved.error()));
  }());
}

void AsyncPair::migrate_pipelined(const std::string& username, pg::PipelineOptions options) {
  test::run_on(io_, [&]() -> asio::awaitable<void> {
    for (pg::Connection* c : {&*source_, &*target_}) {
      // BEGIN is awaited before pipelining starts, so its failure is known before any of the
      // migration is sent.
      if (!co_await c->execute("BEGIN")) throw std::runtime_error("BEGIN failed");
      if (!c->begin_pipeline(options)) throw std::runtime_error("begin_pipeline failed");
    }
    auto moved = co_await migrate::migrate_user(*source_, *target_, username);
    if (!moved) throw std::runtime_error("migrate_user: " + migrate::describe(moved.error()));
    // The target commits first, so the source's transaction becomes final only after the user's
    // new rows have.
    for (pg::Connection* c : {&*target_, &*source_}) {
      // Ending the pipeline before COMMIT lets an error reported here prevent the commit.
      if (auto ended = co_await c->end_pipeline(); !ended)
        throw std::runtime_error("end_pipeline: " + ended.error().describe());
      auto committed = co_await c->query("COMMIT");
      // PostgreSQL answers COMMIT in a failed transaction with the tag ROLLBACK and no error, so
      // the tag has to be compared as well.
      if (!committed || committed->command_tag() != "COMMIT") throw std::runtime_error("COMMIT failed");
    }
  }());
}

std::string_view name_of(Way way) noexcept {
  switch (way) {
    case Way::brindle: return "brindle";
    case Way::brindle_cached: return "brindle, cached statements";
    case Way::floor: return "floor (PQexecParams)";
    case Way::usual: return "usual (prepare + execute)";
    case Way::floor_prepared: return "floor, prepared once";
    case Way::brindle_pipelined: return "brindle, pipelined";
    case Way::brindle_pipelined_reparse: return "brindle, pipelined, parsing each";
  }
  // Reached only for a value outside the enumerators; a new Way needs its own case above.
  return "?";
}

// Each call opens its own connections, so no prepared statement carries over from one timing to
// the next. stop() is evaluated before the connections are destroyed, which keeps closing them out
// of the time.
Timing time_migration(Way way, const Pair& pair, const std::string& username,
                      const std::function<void()>& connected) {
  switch (way) {
    case Way::brindle:
    case Way::brindle_cached: {
      AsyncPair c(pair, {.cache_statements = way == Way::brindle_cached});
      if (connected) connected();
      const Stopwatch watch;
      c.migrate(username);
      return watch.stop();
    }
    case Way::brindle_pipelined:
    case Way::brindle_pipelined_reparse: {
      AsyncPair c(pair);
      if (connected) connected();
      const Stopwatch watch;
      c.migrate_pipelined(username, {.parse_once = way == Way::brindle_pipelined});
      return watch.stop();
    }
    case Way::floor:
    case Way::usual:
    case Way::floor_prepared: {
      Db source(pair.source);
      Db target(pair.target);
      if (connected) connected();
      const Stopwatch watch;
      const SendStyle style = way == Way::floor   ? SendStyle::floor
                              : way == Way::usual ? SendStyle::usual
                                                  : SendStyle::prepared;
      blocking_migrate(source.get(), target.get(), username, style);
      return watch.stop();
    }
  }
  return {};
}

std::vector<SentStatement> brindle_statements(const Pair& pair, const std::string& username) {
  AsyncPair c(pair);
  // Both wrappers share this recorder, and their labels tell the sides apart in the log. The
  // migration really runs, so the user must be in the source.
  test::Hooks recorded;
  test::HookedClient src("source", recorded, c.source());
  test::HookedClient dst("target", recorded, c.target());
  c.migrate(src, dst, username);
  std::vector<SentStatement> out;
  for (const test::Sent& s : recorded.log)
    out.push_back({s.side == "source", s.sql, static_cast<int>(s.params.size())});
  return out;
}

CliRun run_cli(const std::string& program, const std::vector<std::string>& args,
               const std::string& log_path) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The clock starts once the arguments are built and covers the child from start to exit. A
  // nonzero exit code is returned, not thrown.
  const auto start = Clock::now();
  const test::ProcessResult r =
      test::run_process(argv, {.output_file = log_path, .limit = std::chrono::hours(1)});
  return {.seconds = seconds_since(start), .max_rss_kib = r.max_rss_kib, .exit_code = r.exit_code};
}

CliRun run_cli_checked(const std::string& program, const std::vector<std::string>& args,
                       const std::string& log_path) {
  CliRun run = run_cli(program, args, log_path);
  if (run.exit_code != 0)
    throw std::runtime_error("brindle exited with " + std::to_string(run.exit_code) + "; see " + log_path);
  return run;
}

std::vector<std::string> cli_args(const Pair& pair, std::vector<std::string> flags,
                                  std::vector<std::string> users) {
  std::vector<std::string> args{"migrate", "--source", pair.source, "--target", pair.target};
  args.insert(args.end(), flags.begin(), flags.end());
  // Users are positional and come last: flags {"--jobs", "4"} and users {"a"} end the line as
  // --jobs 4 a.
  args.insert(args.end(), users.begin(), users.end());
  return args;
}

double round_trip_seconds(const std::string& conninfo) {
  Db db(conninfo);
  std::vector<double> t;
  for (int i = 0; i < 200; ++i) {
    const auto start = Clock::now();
    // Each statement waits for its answer before the next is sent, so a sample holds one full
    // exchange. The connection is already open.
    checked(PQexecParams(db.get(), "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, 1), db.get(),
            "SELECT 1");
    t.push_back(seconds_since(start));
  }
  return median(t);
}

// Sorts its own copy. {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5, and an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace brindle::bench
