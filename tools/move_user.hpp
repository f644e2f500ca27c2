// One user's migration as the program runs it: connect both databases, open
// a transaction on each, read what the source holds, refuse what must not
// happen, run the library's migration, verify what arrived, commit target
// then source. Each call uses its own pair of connections.
#pragma once

#include "conninfo.hpp"
#include "exit_code.hpp"

#include <brindle/migrate.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace brindle::cli {

// The library's read-only inventory, as the program shows it.
using migrate::Digest;
using migrate::DigestScope;
using migrate::Inventory;
using migrate::LeftBehind;
using migrate::NetworkInfo;
using migrate::TableDigest;

struct MoveOptions {
  std::optional<std::string> keep_network;  // a reverse migration keeping this network
  bool transaction = true;
  bool pipeline = true;  // inside the transaction, pipeline the library's writes
  bool verify = true;
  bool allow_left_behind = false;
  bool history = true;  // carry the message history (device certificates and timestamps always)
};

// What the two databases hold after the attempt.
enum class MoveState {
  unchanged,          // stopped before anything was written
  rolled_back,        // both transactions rolled back: neither database changed
  moved,              // success
  in_both,            // the target committed, the source's commit failed
  left_in_target,     // --no-transaction: the target keeps what was copied, the source is unchanged
  moved_differing,    // --no-transaction: moved, but the target's copy differs from the source's
  finished,           // an earlier move had copied the user whole; this one deleted it from the source
  already_moved,      // only the target holds the user: nothing to do
  in_both_differing,  // both hold the user, the copies differ: nothing was changed
  target_unknown,     // the target's COMMIT got no answer and the target could not be asked since
  source_unknown,     // the target committed; the source's COMMIT got no answer, nor could it be asked
  interrupted,        // a signal stopped the move before its commits: neither database changed
};

struct TableMismatch {
  std::string_view table;
  std::int32_t source_rows = 0;
  std::int32_t target_rows = 0;
};

struct MoveResult {
  std::string username;
  bool reverse = false;
  ExitCode code = ExitCode::ok;
  std::string error;  // one line for people; empty on success
  MoveState state = MoveState::unchanged;
  bool transaction = true;
  bool verified = false;
  std::optional<Inventory> inventory;     // what the source held, once read
  std::vector<TableMismatch> mismatches;  // when verification failed
  std::optional<Digest> left_in_target;   // --no-transaction failure: what the target keeps
  std::vector<std::string> not_carried;   // carried tables or columns one of the databases lacks
  std::uint64_t rewritten_ids = 0;        // soju message ids rewritten in the target
  int signal = 0;                         // the signal that interrupted the move, if one did
  bool started = true;                    // false: a batch interrupted before this user's turn
};

class MoveCounts;

// `counts`, when given, counts the rows as the target acknowledges them.
asio::awaitable<MoveResult> move_user(const Database& source, const Database& target, std::string username,
                                      const MoveOptions& options, MoveCounts* counts = nullptr);

}  // namespace brindle::cli
