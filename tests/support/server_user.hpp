// What the test servers (PostgreSQL, PgBouncer) share: they run as the
// postgres system user when the tests run as root (PostgreSQL refuses root),
// each in a private folder of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

bool running_as_root();

// argv for a server-side program; as root it runs as the postgres system user.
std::vector<std::string> server_command(std::vector<std::string> argv);

// A new empty folder under $TMPDIR (or /tmp) named `prefix` + a random
// suffix, owned by the postgres system user when running as root.
std::string make_server_dir(std::string_view prefix);

// Hands a file made by the tests to the postgres system user when running as root.
void give_to_server_user(const std::string& path);

// A shell command line running `argv` in the background and waiting on its
// stdin; when stdin closes (the test is done, or its process died), it stops
// the server (SIGTERM) and removes `dir`. It ends when the server does, so an
// early exit shows. `name` is the shell's $0.
std::vector<std::string> kept_command(std::string_view name, const std::string& dir,
                                      std::vector<std::string> argv);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_tcp_port();

// The last few KiB of a text file, for error messages ("" if unreadable).
std::string tail_of(const std::string& path);

// A quoted value in a libpq connection string.
std::string quote_conninfo(std::string_view v);

// A quoted value for postgresql.conf and pgbouncer.ini.
std::string quote_conf(std::string_view v);

// A quoted SQL identifier, for the few statements that cannot take one as a
// parameter (CREATE DATABASE, DROP DATABASE).
std::string quote_ident(std::string_view v);

}  // namespace brindle::test
