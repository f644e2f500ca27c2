// An IRC server (Debian's ngircd) on 127.0.0.1 at a free port, for the
// checks of a bouncer's listener. Started like PgBouncer: in a private
// folder, stopped and removed when the object goes (or as soon as the test
// process has gone). It can be stopped and started again on the same port.
#pragma once

#include "support/kept_server.hpp"

#include <memory>
#include <optional>
#include <string>

namespace brindle::test {

class NgIrcd {
 public:
  // Starts one and waits until it accepts connections; throws std::runtime_error with its log if not.
  static std::unique_ptr<NgIrcd> start();
  NgIrcd(const NgIrcd&) = delete;
  NgIrcd& operator=(const NgIrcd&) = delete;
  ~NgIrcd();

  int port() const { return port_; }
  std::string url() const { return "irc://127.0.0.1:" + std::to_string(port_); }

  // Stops the server (its port then refuses connections); safe to call more than once.
  void stop() noexcept;
  // Starts it again on the same port.
  void restart();

 private:
  NgIrcd() = default;
  void launch();

  std::string dir_;
  int port_ = 0;
  KeptServer server_;
};

}  // namespace brindle::test
