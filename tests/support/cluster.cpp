#include "support/cluster.hpp"

#include "support/process.hpp"
#include "support/server_user.hpp"
#include "support/soju_schema.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace brindle::test {
namespace {

// The server's own default time zone: not UTC, and with summer time, so that
// code which reads instants as text in the session's zone shows up. The
// helper connections set UTC for themselves.
constexpr std::string_view server_time_zone = "Pacific/Auckland";

std::string read_command_output(const char* command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command, "r"), pclose);
  if (!pipe) throw std::runtime_error(std::string("cannot run ") + command);
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe.get()) != nullptr) out += buf;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs argv (looked up on PATH) with stdout/stderr appended to `log`;
// throws when it cannot be started or exits unsuccessfully.
void run_command(const std::vector<std::string>& argv, const std::string& log) {
  const ProcessResult r = run_process(argv, {.search_path = true, .output_file = log});
  if (r.exit_code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + "\n" + tail_of(log));
  }
}

// When set, names a folder where a stopped, freshly made cluster (templates
// included) is kept; later clusters start from a copy of it instead of
// running initdb. Set by the build for ctest, which starts a process per test.
constexpr const char* cache_variable = "BRINDLE_TEST_CLUSTER_CACHE";

// Settings of one running server (its socket folder and port), kept apart
// from postgresql.conf so that a copied cluster gets its own.
constexpr std::string_view instance_conf = "instance.conf";

std::string cluster_conf() {
  std::ostringstream conf;
  conf << "\n# throwaway test cluster\n"
       << "fsync = off\n"
       << "synchronous_commit = off\n"
       << "full_page_writes = off\n"
       << "timezone = " << quote_conf(server_time_zone) << "\n"
       << "max_connections = 200\n"
       << "include_if_exists = " << quote_conf(instance_conf) << "\n";
  return conf.str();
}

// Names the cached cluster after everything that goes into it, so a changed
// schema or setting makes a new one.
std::string cache_key(std::string_view bindir) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  auto mix = [&](std::string_view part) {
    for (unsigned char c : part) h = (h ^ c) * 1099511628211ull;
    h = (h ^ 0xff) * 1099511628211ull;
  };
  mix(bindir);
  mix(cluster_conf());
  mix(soju_schema_sql());
  mix(soju_extra_tables_sql());
  mix(running_as_root() ? "root" : "user");
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("cluster-") + hex;
}

// Copies a cached data folder (owners and modes kept); false when there is none.
bool copy_tree(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!std::filesystem::exists(from + "/PG_VERSION", ec)) return false;
  try {
    run_command({"cp", "-a", "--", from, to}, "/dev/null");
    return true;
  } catch (const std::exception&) {
    std::filesystem::remove_all(to, ec);  // e.g. pruned meanwhile: make a cluster from scratch
    return false;
  }
}

// Stores a stopped data folder as the cache entry `to`, atomically, and
// removes entries made for other schemas a while ago.
void publish_tree(const std::string& from, const std::string& to) {
  const std::string staging = to + ".tmp" + std::to_string(getpid());
  run_command({"cp", "-a", "--", from, staging}, "/dev/null");
  std::error_code ec;
  std::filesystem::rename(staging, to, ec);
  if (ec) std::filesystem::remove_all(staging, ec);
  const auto parent = std::filesystem::path(to).parent_path();
  const auto now = std::filesystem::file_time_type::clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const auto name = entry.path().filename().string();
    if (entry.path() == std::filesystem::path(to) || !name.starts_with("cluster-") || name.ends_with(".lock"))
      continue;
    std::error_code time_ec;
    const auto written = entry.last_write_time(time_ec);
    if (!time_ec && now - written > std::chrono::hours(1)) std::filesystem::remove_all(entry.path(), time_ec);
  }
}

// An exclusive lock on a file, released when destroyed; gives up after a
// while (the holder may be stuck), leaving the caller to work without it.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (std::chrono::steady_clock::now() > deadline) break;
      usleep(20'000);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  int fd_ = -1;
};

Cluster* instance = nullptr;
std::string start_failure;
std::mutex instance_mutex;

void stop_at_exit() {
  if (instance != nullptr) instance->stop();
}

}  // namespace

Cluster::Cluster() = default;

Cluster::~Cluster() { stop(); }

void Cluster::start(ClusterOptions options) {
  options_ = options;
  owner_pid_ = static_cast<long>(getpid());
  bindir_ = read_command_output("pg_config --bindir");
  if (bindir_.empty()) throw std::runtime_error("pg_config --bindir printed nothing");

  dir_ = make_server_dir("brindle-pg-");
  data_dir_ = dir_ + "/data";
  // Any port works: the socket lives in a private folder. Derive it from the
  // pid anyway so that logs and ps listings tell the clusters apart.
  port_ = options_.tcp ? free_tcp_port() : 5433 + static_cast<int>(owner_pid_ % 20000);

  start_watchdog();

  const std::string log = dir_ + "/commands.log";
  const char* cache_root = std::getenv(cache_variable);
  const std::string cache =
      cache_root != nullptr && *cache_root != '\0' ? std::string(cache_root) + "/" + cache_key(bindir_) : "";
  std::optional<FileLock> lock;
  if (!cache.empty()) {
    bool copied = copy_tree(cache, data_dir_);
    if (!copied) {
      std::error_code ec;
      std::filesystem::create_directories(cache_root, ec);
      lock.emplace(cache + ".lock");  // one process makes the entry; the others wait, then copy it
      copied = copy_tree(cache, data_dir_);
    }
    if (copied) {
      lock.reset();
      write_instance_conf();
      start_server(log);
      return;
    }
  }

  run_command(server_command({bindir_ + "/initdb", "-D", data_dir_, "-A", "trust", "-U", "postgres",
                              "--no-sync", "-E", "UTF8", "--locale=C", "--no-instructions"}),
              log);
  {
    std::ofstream conf(data_dir_ + "/postgresql.conf", std::ios::app);
    conf << cluster_conf();
    if (!conf) throw std::runtime_error("cannot write postgresql.conf");
  }
  write_instance_conf();
  start_server(log);

  exec("postgres", "CREATE DATABASE soju_template");
  exec("soju_template", soju_schema_sql());
  disconnect("soju_template");
  exec("postgres", "CREATE DATABASE soju_template_extras TEMPLATE soju_template");
  exec("soju_template_extras", soju_extra_tables_sql());
  disconnect("soju_template_extras");

  if (!cache.empty()) {
    // A clean shutdown, so that copies start without crash recovery.
    connections_.clear();
    run_command(server_command({bindir_ + "/pg_ctl", "stop", "-D", data_dir_, "-m", "fast", "-w", "-s"}),
                log);
    running_ = false;
    publish_tree(data_dir_, cache);
    lock.reset();
    start_server(log);
  }
}

void Cluster::start_watchdog() {
  // Watchdog: a shell in its own session waits for the write end of a pipe
  // to close, which happens however this process ends, then stops the
  // server and removes the folder if they are still there.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  std::vector<std::string> argv = {"/bin/sh",
                                   "-c",
                                   "d=$1; data=$2; shift 2; cat >/dev/null; "
                                   "if [ -f \"$data/postmaster.pid\" ]; then \"$@\"; fi; rm -rf \"$d\"",
                                   "brindle-pg-watchdog",
                                   dir_,
                                   data_dir_};
  for (auto& a : server_command({bindir_ + "/pg_ctl", "stop", "-D", data_dir_, "-m", "immediate", "-s"}))
    argv.push_back(a);
  try {
    watchdog_.emplace(argv,
                      ProcessOptions{.output_file = "/dev/null", .stdin_fd = fds[0], .new_session = true});
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    throw;
  }
  close(fds[0]);
  watchdog_fd_ = fds[1];
}

void Cluster::write_instance_conf() {
  std::ofstream conf(data_dir_ + "/" + std::string(instance_conf), std::ios::trunc);
  conf << "listen_addresses = " << (options_.tcp ? "'127.0.0.1'" : "''") << "\n"
       << "unix_socket_directories = " << quote_conf(dir_) << "\n"
       << "port = " << port_ << "\n";
  if (!conf) throw std::runtime_error("cannot write " + std::string(instance_conf));
}

void Cluster::start_server(const std::string& log) {
  run_command(server_command({bindir_ + "/pg_ctl", "start", "-D", data_dir_, "-l", dir_ + "/server.log", "-w",
                              "-t", "30", "-s"}),
              log);
  running_ = true;
}

void Cluster::stop() noexcept {
  if (owner_pid_ == 0 || static_cast<long>(getpid()) != owner_pid_) return;  // not started, or a forked child
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  if (running_) {
    running_ = false;
    try {
      run_command(server_command({bindir_ + "/pg_ctl", "stop", "-D", data_dir_, "-m", "immediate", "-s"}),
                  "/dev/null");
    } catch (...) {
      // The watchdog tries again once this process is gone.
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  if (watchdog_fd_ >= 0) {
    close(watchdog_fd_);
    watchdog_fd_ = -1;
    try {
      watchdog_->wait();
    } catch (...) {
      // Killed at its limit: the folder is gone already.
    }
    watchdog_.reset();
  }
  owner_pid_ = 0;
}

std::string Cluster::conninfo(std::string_view dbname) const {
  return "host=" + quote_conninfo(dir_) + " port=" + std::to_string(port_) +
         " user=postgres dbname=" + quote_conninfo(dbname);
}

std::string Cluster::tcp_conninfo(std::string_view dbname) const {
  if (!options_.tcp) throw std::logic_error("this cluster listens on a Unix socket only");
  return "hostaddr=127.0.0.1 port=" + std::to_string(port_) +
         " user=postgres dbname=" + quote_conninfo(dbname);
}

std::string Cluster::create_from(std::string_view template_name) {
  std::string name;
  {
    std::lock_guard lock(mutex_);
    name = "t" + std::to_string(++next_db_);
  }
  exec("postgres", "CREATE DATABASE " + quote_ident(name) + " TEMPLATE " + quote_ident(template_name));
  return name;
}

std::string Cluster::copy_database(std::string_view original) {
  disconnect(original);
  return create_from(original);
}

void Cluster::drop_database(std::string_view db) {
  disconnect(db);
  exec("postgres", "DROP DATABASE IF EXISTS " + quote_ident(db) + " WITH (FORCE)");
}

std::string Cluster::create_database() { return create_from("soju_template"); }
std::string Cluster::create_database_with_extras() { return create_from("soju_template_extras"); }
std::string Cluster::create_empty_database() { return create_from("template0"); }

BlockingSession& Cluster::session(std::string_view db) {
  constexpr std::size_t keep = 16;  // each test makes new databases; old ones need no connection
  auto it = connections_.find(db);
  if (it != connections_.end()) {
    if (it->second.session.ok()) {
      it->second.last_use = ++uses_;
      return it->second.session;
    }
    connections_.erase(it);
  }
  if (connections_.size() >= keep) {
    auto oldest = connections_.begin();
    for (auto i = connections_.begin(); i != connections_.end(); ++i)
      if (i->second.last_use < oldest->second.last_use) oldest = i;
    connections_.erase(oldest);
  }
  BlockingSession session(conninfo(db), std::string(db));
  session.exec("SET TimeZone = 'UTC'");
  return connections_.emplace(std::string(db), Cached{std::move(session), ++uses_}).first->second.session;
}

Rows Cluster::run(std::string_view db, std::string_view sql, const std::vector<Value>* params) {
  std::lock_guard lock(mutex_);
  if (!running_) throw std::runtime_error("the test cluster is not running");
  return params == nullptr ? session(db).exec(sql) : session(db).exec(sql, *params);
}

void Cluster::exec(std::string_view db, std::string_view sql) { run(db, sql, nullptr); }

void Cluster::exec(std::string_view db, std::string_view sql, const std::vector<Value>& params) {
  run(db, sql, &params);
}

Rows Cluster::rows(std::string_view db, std::string_view sql) { return run(db, sql, nullptr); }

Rows Cluster::rows(std::string_view db, std::string_view sql, const std::vector<Value>& params) {
  return run(db, sql, &params);
}

void Cluster::disconnect(std::string_view db) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(db);
  if (it != connections_.end()) connections_.erase(it);
}

std::unique_ptr<Cluster> Cluster::start_separate(ClusterOptions options) {
  std::unique_ptr<Cluster> c(new Cluster());
  c->start(options);
  return c;
}

Cluster& cluster() {
  std::lock_guard lock(instance_mutex);
  if (instance != nullptr) return *instance;
  if (!start_failure.empty()) throw std::runtime_error(start_failure);
  auto* c = new Cluster();
  try {
    c->start();
  } catch (const std::exception& e) {
    c->stop();
    delete c;
    start_failure = std::string("cannot start the test PostgreSQL cluster: ") + e.what();
    throw std::runtime_error(start_failure);
  }
  instance = c;  // stopped by the Environment's TearDown, or else at exit
  static const bool registered = (std::atexit(stop_at_exit), true);
  (void)registered;
  return *instance;
}

void ClusterEnvironment::SetUp() {
  try {
    cluster();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
}

void ClusterEnvironment::TearDown() {
  std::lock_guard lock(instance_mutex);
  if (instance == nullptr) return;
  // A later cluster() (e.g. the next --gtest_repeat round) starts a new one.
  instance->stop();
  delete instance;
  instance = nullptr;
}

}  // namespace brindle::test
