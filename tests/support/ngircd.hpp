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

// A certificate (its chain) and key in PEM files, for a TLS listener.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

class NgIrcd {
 public:
  // Starts one and waits until it accepts connections; throws std::runtime_error with its log if not.
  // With `tls`, its port speaks TLS with that certificate.
  static std::unique_ptr<NgIrcd> start(std::optional<TlsFiles> tls = std::nullopt);
  NgIrcd(const NgIrcd&) = delete;
  NgIrcd& operator=(const NgIrcd&) = delete;
  ~NgIrcd();

  int port() const { return port_; }
  std::string url() const {
    return (tls_ ? "ircs://127.0.0.1:" : "irc://127.0.0.1:") + std::to_string(port_);
  }

  // Stops the server (its port then refuses connections); safe to call more than once.
  void stop() noexcept;
  // Starts it again on the same port.
  void restart();

 private:
  NgIrcd() = default;
  void launch();

  std::string dir_;
  int port_ = 0;
  std::optional<TlsFiles> tls_;
  KeptServer server_;
};

}  // namespace brindle::test
