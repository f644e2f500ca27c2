// What `brindle plan` finds in the target when it is given one, and the
// outcome a move of the same user with the same options would have there:
// the servers' versions; whether the target holds the user already and
// whether its copy is the source's (compared as a move's re-run compares
// it); the tables and columns the target lacks, and which of them would only
// not be carried; columns the target requires and a move does not write;
// enum labels of the user's rows the target's types do not know; rows a
// unique index of the target would refuse; and what either server would
// refuse whatever the rows (writes at all, privileges). Reads only, inside
// the caller's read-only transactions.
#pragma once

#include "history.hpp"
#include "move_user.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

// A label the source's rows use that the target's enumerated type lacks.
struct UnknownLabel {
  std::string column;  // "\"Network\".sasl_mechanism"
  std::string label;
  std::int32_t rows = 0;  // the user's rows with it
};

// Rows of the user the target already holds by one of its unique indexes.
struct Collision {
  std::string index;    // as the target's catalogue names it
  std::string columns;  // "\"DeviceCertificate\" (fingerprint)"
  std::int32_t rows = 0;
};

struct TargetCheck {
  std::string source_version;  // server_version of each
  std::string target_version;

  bool in_source = true;  // false: only the target can hold the user
  bool in_target = false;
  // In both: the tables whose content differs from the source's (empty:
  // the copy is the source's), or why the copy could not be read.
  std::vector<std::string_view> differing;
  std::optional<std::string> copy_error;

  std::vector<std::string> lacking;  // written by a move, missing: "\"Channel\".detach_on", "\"ReadReceipt\""
  std::vector<std::string> not_carried;  // carried by a move, missing: "\"Message\" (not in the target)"
  std::vector<std::string> required;     // NOT NULL without a default, not written: "\"Network\".notes"
  // The user's values the target's columns refuse: "\"Network\".name NULL (1 row)",
  // "\"Channel\".name longer than 6 characters (3 rows)".
  std::vector<std::string> refused_values;
  std::vector<UnknownLabel> unknown_labels;
  std::vector<Collision> collisions;
  // What a server would refuse whatever the rows: "does not accept writes
  // (...)", "no INSERT on \"Channel\"".
  struct Refusal {
    std::string_view side;
    std::string what;
  };
  std::vector<Refusal> refusals;

  // The move's outcome: the state it would leave, its exit code, and why
  // (empty on success).
  MoveState state = MoveState::moved;
  ExitCode code = ExitCode::ok;
  std::string reason;
};

struct TargetCheckOptions {
  bool allow_left_behind = false;
};

// The user is in the source: `inventory` and `history` were read from it
// (the history planned against this target) in the same snapshot.
asio::awaitable<std::expected<TargetCheck, SideError>> check_target(pg::Client& source, pg::Client& target,
                                                                    const Inventory& inventory,
                                                                    const HistoryPlan& history,
                                                                    const TargetCheckOptions& options);

// The source has no such user: either an earlier move took it (the target
// holds it) or neither database does.
asio::awaitable<std::expected<TargetCheck, SideError>> check_target_without_user(pg::Client& source,
                                                                                 pg::Client& target,
                                                                                 std::string_view username);

}  // namespace brindle::cli
