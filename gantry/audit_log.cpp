/*
 * Appends each event to a file as one line of JSON and reports success only once fsync has
 * succeeded, so a caller must wait for the result before relying on the line. One mutex covers the
 * write and the sync.
 */
#include "gantry/audit_log.hpp"

#include "gantry/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace gantry {

std::expected<std::unique_ptr<AuditLog>, std::string> AuditLog::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("audit log " + path + ": " + std::strerror(errno));
  return std::unique_ptr<AuditLog>(new AuditLog(fd, path));
}

AuditLog::~AuditLog() { ::close(fd_); }

std::expected<void, std::string> AuditLog::record(nlohmann::json event) {
  event["time"] = rfc3339(std::chrono::system_clock::now());
  const std::string line = dump(event) + "\n";
  std::lock_guard lock(mutex_);
  std::size_t done = 0;
  // write may take only part of the line: after 60 of 100 bytes the next call starts at offset 60.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("audit log " + path_ + ": " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) return std::unexpected("audit log " + path_ + ": " + std::strerror(errno));
  return {};
}

}  // namespace gantry
