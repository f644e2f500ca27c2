// What each command reports once it is done: shown for people by text.cpp
// and for programs by json.cpp.
#pragma once

#include "conninfo.hpp"
#include "exit_code.hpp"
#include "move_report.hpp"
#include "prediction.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace brindle::cli {

// A command line brindle refused (exit 2).
struct UsageFailure {
  std::string_view command;  // the command named, or empty
  std::string_view message;
};

// `brindle plan` on success.
struct PlanReport {
  std::string_view username;                  // as given on the command line
  std::string_view source;                    // the source's masked connection string
  const Inventory* inventory;                 // null when only the target holds the user
  const move::TargetCheck* target = nullptr;  // when a target was given
  std::string_view target_display = {};
  bool reverse = false;                       // a reverse migration was planned
  const Prediction* outcome = nullptr;        // with `target`: what a move would do there
  const move::SchemaCheck* schema = nullptr;  // soju's schema versions, column types
};

// `brindle plan` on failure.
struct PlanFailure {
  ExitCode code;
  std::string_view message;
};

// `brindle remove-user` on success: what went with the user.
struct RemoveReport {
  std::string_view username;
  std::string_view database;  // masked connection string
  const Digest& rows;
  const std::vector<LeftBehind>& others;
  bool dry_run = false;          // nothing was removed: this is what would go
  ExitCode code = ExitCode::ok;  // a signal's while committing
  std::chrono::milliseconds elapsed{0};
};

// `brindle remove-user` on failure.
struct RemoveFailure {
  std::string_view username;
  ExitCode code;
  std::string_view message;
  std::chrono::milliseconds elapsed{0};
};

// A batch of migrations once every user's has finished.
struct BatchReport {
  std::string_view command;  // "migrate" or "reverse-migrate"
  const Database& source;
  const Database& target;
  const std::vector<std::optional<MoveResult>>& results;  // all set, in the order given
  std::size_t failed = 0;
  ExitCode code = ExitCode::ok;
  std::chrono::milliseconds elapsed{0};
};

}  // namespace brindle::cli
