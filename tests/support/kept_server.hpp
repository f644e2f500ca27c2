// A test server run through kept_command (server_user.hpp): the shell that
// keeps it waits on a pipe as its stdin, and once the pipe closes (stop(),
// or the test process died) it stops the server and removes its folder.
#pragma once

#include "support/process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brindle::test {

class KeptServer {
 public:
  KeptServer() = default;
  KeptServer(const KeptServer&) = delete;
  KeptServer& operator=(const KeptServer&) = delete;
  ~KeptServer() { stop(); }

  // Starts `argv` (a kept_command, as given to server_command or not) in a
  // session of its own, its output to `output_file`; throws if it cannot.
  void start(const std::vector<std::string>& argv, const std::string& output_file);
  // Whether the server (so its keeper) has ended.
  bool finished() { return keeper_ && keeper_->finished(); }
  // Closes the pipe and waits for the keeper to end; safe to call more than once.
  void stop() noexcept;

 private:
  int fd_ = -1;  // closing it stops the server
  std::optional<Child> keeper_;
};

}  // namespace brindle::test
