/*
 * Runs a connection pooler in front of a test cluster, configured by files in a private folder and
 * held by a keeper process. Starting writes the files, launches the program and then asks the
 * admin console until it answers, so the same login path that tests use has worked once before the
 * object is returned. Stopping ends the process, then removes the folder.
 */
#include "support/pgbouncer.hpp"

#include "support/cluster.hpp"
#include "support/server_user.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brindle::test {
namespace {

// The first executable match wins, in PATH order. Empty PATH entries are skipped, and without PATH
// only the last folder is tried.
std::string pgbouncer_program() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::stringstream ss(path);
    for (std::string d; std::getline(ss, d, ':');) dirs.push_back(d);
  }
  dirs.push_back("/usr/sbin");  // where Debian puts it, off a normal user's PATH
  for (const auto& d : dirs) {
    const std::string candidate = d + "/pgbouncer";
    if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("pgbouncer is not installed (scripts/setup installs it)");
}

}  // namespace

std::unique_ptr<PgBouncer> PgBouncer::start(const Cluster& cluster, PgBouncerOptions options) {
  std::unique_ptr<PgBouncer> b(new PgBouncer());
  b->options_ = std::move(options);
  // A free port can be taken by someone else before PgBouncer binds it: try again.
  constexpr int attempts = 3;
  // Attempts 1 and 2 may fail over TCP and the third rethrows. With a Unix socket the first
  // failure is final, as no port is contended for.
  for (int i = 1;; ++i) {
    try {
      b->launch(cluster);
      return b;
    } catch (const std::exception&) {
      // Ends the failed process and clears its folder, since launch() makes a new one.
      b->stop();
      if (!b->options_.tcp || i == attempts) throw;
    }
  }
}

void PgBouncer::launch(const Cluster& cluster) {
  dir_ = make_server_dir("brindle-pgbouncer-");
  port_ = options_.tcp ? free_tcp_port() : 6432;  // a Unix socket in a private folder: any port
  const std::string ini = dir_ + "/pgbouncer.ini";
  const std::string log = dir_ + "/pgbouncer.log";
  {
    std::ofstream users(dir_ + "/users.txt");
    users << "\"postgres\" \"\"\n";
    std::ofstream conf(ini);
    // The "*" entry sends any database name to the cluster under that same name. Exactly one
    // listener is on: an empty listen_addr turns TCP off, and an empty unix_socket_dir turns the
    // Unix socket off. The pooler refuses startup parameters it does not know, hence the one it is
    // told to ignore.
    conf << "[databases]\n"
         << "* = host=" << quote_conninfo(cluster.socket_dir()) << " port=" << cluster.port() << "\n"
         << "[pgbouncer]\n"
         << "listen_addr = " << (options_.tcp ? "127.0.0.1" : "") << "\n"
         << "listen_port = " << port_ << "\n"
         << "unix_socket_dir = " << (options_.tcp ? "" : dir_) << "\n"
         << "auth_type = trust\n"
         << "auth_file = " << dir_ << "/users.txt\n"
         << "admin_users = postgres\n"
         << "pool_mode = " << options_.pool_mode << "\n"
         << "default_pool_size = " << options_.default_pool_size << "\n"
         << "max_client_conn = " << options_.max_client_conn << "\n"
         << "ignore_startup_parameters = extra_float_digits\n"
         << "logfile = " << log << "\n"
         << "pidfile = " << dir_ << "/pgbouncer.pid\n";
    if (!users || !conf) throw std::runtime_error("cannot write " + ini);
  }
  // Under root the pooler runs as another user, which has to read both files.
  give_to_server_user(ini);
  give_to_server_user(dir_ + "/users.txt");

  server_.start(server_command(kept_command("brindle-pgbouncer", dir_, {pgbouncer_program(), "-q", ini})),
                "/dev/null");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (server_.finished()) throw std::runtime_error("pgbouncer exited at start:\n" + tail_of(log));
    try {
      // A real login and query, which proves more than an open port. Failures before the deadline
      // only lead to another try.
      admin("SHOW VERSION");
      return;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error(std::string("pgbouncer does not answer: ") + e.what() + "\n" + tail_of(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PgBouncer::~PgBouncer() { stop(); }

void PgBouncer::stop() noexcept {
  server_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of this noexcept
    // method.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

std::string PgBouncer::conninfo(std::string_view dbname) const {
  // For a Unix socket the host is the folder: libpq takes a host that starts with a slash as a
  // socket directory and uses the port in the socket's file name.
  return "host=" + quote_conninfo(host()) + " port=" + std::to_string(port_) +
         " user=postgres dbname=" + quote_conninfo(dbname);
}

Rows PgBouncer::admin(std::string_view command) const {
  // Opens a new session for each command, so no console state carries over.
  BlockingSession console(conninfo("pgbouncer"), "the pgbouncer console");
  return console.exec(command);
}

}  // namespace brindle::test
