/*
 * Helpers for running server programs from tests: they build command lines, make folders, find a
 * port, read the end of a log and quote values. Commands and folders both depend on whether the
 * effective user is root, so a server started through them can enter its own folder.
 */
#include "support/server_user.hpp"

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindle::test {

bool running_as_root() { return geteuid() == 0; }

std::vector<std::string> server_command(std::vector<std::string> argv) {
  if (!running_as_root()) return argv;
  // The -- ends runuser's own options, so flags in argv reach the program.
  std::vector<std::string> full = {"runuser", "-u", "postgres", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

std::string make_server_dir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. The folder is
  // open to its owner alone, which is why it must be handed over next.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  give_to_server_user(pattern);
  return pattern;
}

void give_to_server_user(const std::string& path) {
  if (!running_as_root()) return;
  passwd* pw = getpwnam("postgres");
  if (pw == nullptr) throw std::runtime_error("no postgres system user to run the server as");
  if (chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
    throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
}

std::vector<std::string> kept_command(std::string_view name, const std::string& dir,
                                      std::vector<std::string> argv) {
  // (An asynchronous list gets /dev/null as its stdin, hence the copy in fd 3.)
  constexpr const char* keeper_script =
      "d=$1; shift; exec 3<&0; "
      "\"$@\" </dev/null 3<&- & pid=$!; "
      "{ cat <&3 >/dev/null; kill -TERM $pid 2>/dev/null; "
      "  while kill -0 $pid 2>/dev/null; do sleep 0.02; done; rm -rf \"$d\"; } >/dev/null 2>&1 & "
      "exec 3<&-; wait $pid";
  // The shell takes name as $0 and dir as $1; after the shift, "$@" is the server command.
  // Descriptor 3 keeps the caller's stdin for the watcher, whose cat blocks until that closes. The
  // server gets no copy of it. The folder is removed once the process is gone, so nothing is still
  // writing there. The final wait passes on the server's exit status.
  std::vector<std::string> command = {"/bin/sh", "-c", keeper_script, std::string(name), dir};
  command.insert(command.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  return command;
}

int free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  // Saved because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("no free TCP port: ") + std::strerror(err));
  return ntohs(addr.sin_port);
}

std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  constexpr std::size_t keep = 4000;
  // A file of 5000 bytes gives its last 4000, possibly starting mid-line.
  return s.size() > keep ? s.substr(s.size() - keep) : s;
}

std::string quote_conninfo(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    // Connection strings escape with a backslash: it's becomes 'it\'s'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

namespace {
// `v` between `quote`s, each `quote` inside doubled.
std::string quoted_doubling(std::string_view v, char quote) {
  std::string out(1, quote);
  for (char c : v) {
    // Doubling turns a"b into "a""b" for identifiers, and it's into 'it''s' for configuration
    // values.
    if (c == quote) out += quote;
    out += c;
  }
  out += quote;
  return out;
}
}  // namespace

std::string quote_conf(std::string_view v) { return quoted_doubling(v, '\''); }

std::string quote_ident(std::string_view v) { return quoted_doubling(v, '"'); }

}  // namespace brindle::test
