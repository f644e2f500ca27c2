/*
 * Accepts TCP connections on the loopback address and copies bytes between each one and a Unix
 * socket, cutting the first connection caught sending COMMIT. One thread accepts, and each client
 * gets a thread of its own that parses only the client's side of the traffic. The threads share
 * two atomic flags and, under the mutex, the list of open descriptors, which the destructor uses
 * to end connections still in progress.
 */
#include "support/commit_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace brindle::test {
namespace {

// Goes through unsigned char because plain char may be signed, and a byte of 0x80 or more would
// then spread its sign over the higher bits.
std::uint32_t be32(const char* p) {
  return (std::uint32_t(static_cast<unsigned char>(p[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(p[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(p[2])) << 8) | std::uint32_t(static_cast<unsigned char>(p[3]));
}

// send may take only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE that would end the test process.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Splits what a client sends into protocol messages, to spot COMMIT.
class ClientStream {
 public:
  // Appends `data`; returns the offset just past the first message that
  // sends COMMIT (a simple query or a Parse), or npos.
  std::size_t feed(std::string_view data) {
    // Stream position where `data` begins. With 100 bytes consumed and 3 held over, base is 103; a
    // 12-byte COMMIT message then ends at 112, so the result is 9.
    const std::size_t base = consumed_ + buffer_.size();
    buffer_.append(data);
    for (;;) {
      const std::size_t header = typed_ ? 5 : 4;
      if (buffer_.size() < header) return std::string_view::npos;
      const std::uint32_t length = be32(buffer_.data() + (typed_ ? 1 : 0));
      // The length field counts itself but not the type byte: a simple query "COMMIT" with its
      // terminating zero has length 11 and total 12, leaving a 7-byte body.
      const std::size_t total = (typed_ ? 1 : 0) + length;
      if (buffer_.size() < total) return std::string_view::npos;
      const std::string_view body(buffer_.data() + header, total - header);
      bool commit = false;
      if (!typed_) {
        // SSL and GSS encryption requests keep the stream untyped; the startup packet ends it.
        const std::uint32_t code = body.size() >= 4 ? be32(body.data()) : 0;
        if (code != 80877103 && code != 80877104) typed_ = true;
      } else if (buffer_[0] == 'Q') {
        commit = body.starts_with("COMMIT");
      } else if (buffer_[0] == 'P') {
        // A Parse body opens with the zero-terminated statement name, empty for an unnamed
        // statement, and the SQL follows it.
        const std::size_t name_end = body.find('\0');
        commit = name_end != std::string_view::npos && body.substr(name_end + 1).starts_with("COMMIT");
      }
      buffer_.erase(0, total);
      consumed_ += total;
      if (commit) return consumed_ - base;
    }
  }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool typed_ = false;
};

}  // namespace

CommitRelay::CommitRelay(std::string socket_path, Mode mode) : socket_path_(std::move(socket_path)), mode_(mode) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel pick a free one, which getsockname then reads back.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("commit relay: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

CommitRelay::~CommitRelay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // Once the acceptor has ended, nothing more is added to relays_, so the loop below can join them
  // without the mutex. Holding it there would deadlock, since a relay locks it on its way out.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
}

void CommitRelay::accept_loop() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The timeout bounds how long a change of stopping_ can go unnoticed.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    open_fds_.push_back(client);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void CommitRelay::relay(int client) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::shutdown(client, SHUT_RDWR);
    if (server >= 0) ::close(server);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    open_fds_.push_back(server);
  }
  ClientStream stream;
  bool armed = !dropped_.load();  // only the first COMMIT through the relay is lost
  bool awaiting_answer = false;   // COMMIT went on; drop the connection when the server answers
  char buf[65536];
  while (!stopping_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::size_t pass = static_cast<std::size_t>(n);
      if (armed) {
        const std::size_t end = stream.feed(std::string_view(buf, pass));
        if (end != std::string_view::npos) {
          bool expected = false;
          // Several connections may be armed at once; the exchange lets one win, and the others
          // pass their COMMIT on.
          if (dropped_.compare_exchange_strong(expected, true)) {
            armed = false;
            // Leaves before the write below, so nothing from this read reaches the server.
            if (mode_ == Mode::drop_commit) break;
            // The rest of this message sequence (up to Sync) came in the same send.
            awaiting_answer = true;
          }
        }
      }
      if (!write_all(server, buf, pass)) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (awaiting_answer) break;  // the answer to COMMIT is lost
      if (!write_all(client, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  // Held until both descriptors are closed, so the destructor cannot shut down a number that has
  // since been reused.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, client);
  std::erase(open_fds_, server);
  ::close(client);
  ::close(server);
}

}  // namespace brindle::test
