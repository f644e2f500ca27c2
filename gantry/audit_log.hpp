// The audit log: one JSON line per login (and, later, per migration),
// appended and synced to disk before the answer goes out.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace gantry {

class AuditLog {
 public:
  // Opens (creating, mode 0600) `path` for appending.
  static std::expected<std::unique_ptr<AuditLog>, std::string> open(const std::string& path);
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Adds "time" and writes the line; the error when it could not be written and synced.
  std::expected<void, std::string> record(nlohmann::json event);

 private:
  AuditLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::mutex mutex_;
};

}  // namespace gantry
