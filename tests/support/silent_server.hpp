// A TCP port on 127.0.0.1 that takes connections and never answers: the
// socket listens but nothing accepts, so the kernel completes handshakes and
// whatever a client sends goes unread.
#pragma once

namespace brindle::test {

class SilentServer {
 public:
  SilentServer();  // throws std::runtime_error when no socket can be had
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer();

  int port() const noexcept { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace brindle::test
