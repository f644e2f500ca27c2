/*
 * Runs an IRC daemon from a temporary folder: it writes a configuration, starts the server through
 * its keeper and polls the port until a connection succeeds. The port and TLS files are kept for
 * the object's life, while each launch makes a new folder. Stopping ends the process first and
 * then removes that folder.
 */
#include "support/ngircd.hpp"

#include "support/server_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace brindle::test {
namespace {

// A bare TCP connect, closed at once: it shows that the port listens, not that TLS works on it.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<NgIrcd> NgIrcd::start(std::optional<TlsFiles> tls) {
  // If launch() throws, this pointer's destructor stops the server and removes the folder.
  std::unique_ptr<NgIrcd> s(new NgIrcd());
  s->port_ = free_tcp_port();
  s->tls_ = std::move(tls);
  s->launch();
  return s;
}

void NgIrcd::launch() {
  // A writable array, because mkdtemp replaces the X's in place.
  char folder[] = "/tmp/brindle-ngircd-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  // Set before any later step can throw, so that stop() finds the folder to remove.
  dir_ = folder;
  ::chmod(folder, 0755);  // ngircd reads its MOTD after dropping to nobody
  const std::string conf_path = dir_ + "/ngircd.conf";
  const std::string log = dir_ + "/ngircd.log";
  {
    // The inner block closes the file before the server reads it.
    std::ofstream conf(conf_path);
    // With TLS, the plain listener is on a port nobody is told of.
    const int plain = tls_ ? free_tcp_port() : port_;
    conf << "[Global]\nName = irc.test\nInfo = a test server\nListen = 127.0.0.1\nPorts = " << plain
         << "\nMotdPhrase = test\n";
    // Only root can switch to another user.
    if (running_as_root()) conf << "ServerUID = 65534\nServerGID = 65534\n";
    conf << "[Options]\nPAM = no\nIdent = no\nDNS = no\n";
    if (tls_)
      conf << "[SSL]\nCertFile = " << tls_->certificate << "\nKeyFile = " << tls_->key
           << "\nPorts = " << port_ << "\n";
    if (!conf) throw std::runtime_error("cannot write " + conf_path);
  }
  ::chmod(conf_path.c_str(), 0644);

  const std::string program = std::filesystem::exists("/usr/sbin/ngircd") ? "/usr/sbin/ngircd" : "ngircd";
  server_.start(kept_command("brindle-ngircd", dir_, {program, "--nodaemon", "--config", conf_path}), log);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts(port_)) {
    // Looked at on each round, so a server that dies at start is reported at once with its log,
    // not after 20 seconds.
    if (server_.finished()) throw std::runtime_error("ngircd exited at start:\n" + tail_of(log));
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("ngircd does not accept connections:\n" + tail_of(log));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NgIrcd::~NgIrcd() { stop(); }

void NgIrcd::stop() noexcept {
  server_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

void NgIrcd::restart() {
  stop();
  // Read only after a failed launch, so it limits when a new attempt may begin and cuts none
  // short.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    try {
      launch();
      return;
    } catch (const std::exception&) {
      // Removes the failed attempt's folder before launch() overwrites dir_.
      stop();
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the old one may hold the port a moment
    }
  }
}

}  // namespace brindle::test
