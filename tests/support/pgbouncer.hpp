// A PgBouncer in front of a test cluster, started like the clusters: as the
// postgres system user when running as root, in a private folder, stopped
// and its folder removed when the object goes (or, if the test process dies,
// as soon as it has gone).
//
// Clients log in as user postgres without a password (auth_type trust, as
// the cluster itself; the pooler's user list holds only postgres). The admin
// console is database "pgbouncer", for the same user.
#pragma once

#include "support/blocking_session.hpp"
#include "support/kept_server.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::test {

class Cluster;

struct PgBouncerOptions {
  std::string pool_mode = "transaction";
  int default_pool_size = 2;  // server connections per database and user
  int max_client_conn = 200;
  bool tcp = false;  // listen on 127.0.0.1 at a free port instead of a Unix socket
};

class PgBouncer {
 public:
  // Starts one in front of `cluster` (every database of it) and waits until
  // it accepts connections; throws std::runtime_error with its log if not.
  static std::unique_ptr<PgBouncer> start(const Cluster& cluster, PgBouncerOptions options = {});
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;
  ~PgBouncer();

  // libpq connection string for database `dbname` through the pooler, as user postgres.
  std::string conninfo(std::string_view dbname) const;
  std::string host() const { return options_.tcp ? "127.0.0.1" : dir_; }
  const std::string& folder() const { return dir_; }  // its configuration, log and socket
  int port() const { return port_; }

  // Runs a command of the admin console, e.g. "SHOW POOLS"; its rows as text.
  Rows admin(std::string_view command) const;

  // Stops it and removes its folder; safe to call more than once.
  void stop() noexcept;

 private:
  PgBouncer() = default;
  void launch(const Cluster& cluster);

  PgBouncerOptions options_;
  std::string dir_;
  int port_ = 0;
  KeptServer server_;
};

}  // namespace brindle::test
