// A TCP relay in front of the test cluster's socket that can lose the answer
// to a COMMIT: the first time a client sends COMMIT, it either passes it on
// and, once the server has answered, drops the connection instead of passing
// the answer back (the commit took effect, the client cannot know), or drops
// the connection instead of passing COMMIT on (it did not). Connections
// after that one are relayed whole. Clients must not ask for TLS or GSS
// encryption (sslmode=disable gssencmode=disable), so that the relay can read
// what they send.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindle::test {

class CommitRelay {
 public:
  enum class Mode {
    drop_answer,  // COMMIT reaches the server; its answer is lost
    drop_commit,  // COMMIT never reaches the server
  };

  // Relays to the Unix socket `socket_path`.
  CommitRelay(std::string socket_path, Mode mode);
  CommitRelay(const CommitRelay&) = delete;
  CommitRelay& operator=(const CommitRelay&) = delete;
  ~CommitRelay();

  int port() const noexcept { return port_; }
  // Whether a COMMIT was dropped (or its answer was).
  bool dropped() const noexcept { return dropped_.load(); }

 private:
  void accept_loop();
  void relay(int client);

  std::string socket_path_;
  Mode mode_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> dropped_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::vector<int> open_fds_;
};

}  // namespace brindle::test
