/*
 * Ties a server's life to a pipe: the child has the read end as stdin, and closing our write end
 * tells it to finish.
 */
#include "support/kept_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace brindle::test {

void KeptServer::start(const std::vector<std::string>& argv, const std::string& output_file) {
  stop();
  int fds[2];
  // Without O_CLOEXEC, other children would inherit the write end and keep the pipe open after
  // stop().
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  try {
    // The limit counts from the wait() in stop(), not from here.
    keeper_.emplace(argv, ProcessOptions{.search_path = true,
                                         .output_file = output_file,
                                         .stdin_fd = fds[0],
                                         .new_session = true,
                                         .limit = std::chrono::seconds(30)});
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw;
  }
  ::close(fds[0]);
  fd_ = fds[1];
}

void KeptServer::stop() noexcept {
  // Closed before the wait, which would otherwise run to its limit.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (keeper_) {
    try {
      keeper_->wait();
    } catch (...) {
      // Killed at its limit; the caller removes the folder.
    }
    keeper_.reset();
  }
}

}  // namespace brindle::test
