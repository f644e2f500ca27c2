// brindle::move: the complete move of one soju user between two databases,
// on top of the migration module. Both transactions, the pipelined writes,
// the user's timestamps, device certificates and message history with its
// ids rewritten, the verification, finding out what a COMMIT without an
// answer did, re-runs that finish what an interruption left, the refusal of
// one database named twice; `plan` with the target check, and `remove`.
//
// Every operation is an Asio awaitable returning a structured outcome: what
// was refused and why is data, never text for people. Progress is told
// through a callback. A terminal cancellation through the operation's
// cancellation slot (asio::bind_cancellation_slot on its completion) before
// the commits closes its sessions, so the servers roll back, and the outcome
// says nothing was changed; during the commits it is held until the state is
// known. The layer keeps no global state: moves in one process run and are
// cancelled independently.
#pragma once

#include <brindle/asio.hpp>
#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::move {

using migrate::Digest;
using migrate::DigestScope;
using migrate::Inventory;
using migrate::LeftBehind;
using migrate::NetworkInfo;
using migrate::TableDigest;

// How long the sessions wait: for each connection attempt, for a lock, and
// for a statement (0: no limit). The statement timeout is off by default,
// whatever the database or role set, since a long history takes its time.
struct SessionLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds lock_timeout{30'000};
  std::chrono::milliseconds statement_timeout{0};
  // The caller chose lock_timeout: it then takes the place of one the
  // connection string's options set, which otherwise stands.
  bool lock_timeout_given = false;
};

// Asking for a database's password when its server wants one none gave
// (libpq's password file, PGPASSWORD and the connection string come first),
// shared by every session of that database, so that it is asked once.
enum class PasswordMode { when_asked, always, never };  // always: before connecting
struct PasswordPrompt {
  PasswordMode mode = PasswordMode::when_asked;
  bool terminal = false;  // someone can answer (the program: standard input is a terminal, no JSON)
  // Asks for it; nothing when no answer came. The caller's.
  std::function<asio::awaitable<std::optional<std::string>>()> ask;
  // Told the password once given, to keep it out of messages.
  std::function<void(const std::string&)> on_typed;
  // The error returned when the server wants a password that cannot be
  // asked for (or was refused): the caller's, to say how to give one.
  std::function<pg::Error(pg::Error, PasswordMode)> refused;
  std::optional<std::string> typed;
  bool asking = false;  // a session of the database is waiting for the answer now
};

// One database: a libpq connection string (passed to libpq unchanged) and
// the limits its sessions run under.
struct Database {
  std::string conninfo;
  SessionLimits limits = {};
  // Connection parameters besides the string (libpq keyword, value), used
  // where the string sets none, such as fallback_application_name. The
  // default Sessions add client_encoding UTF8 unless the string, these or
  // PGCLIENTENCODING set one: names are UTF-8, and so is what is compared.
  std::vector<std::pair<std::string, std::string>> connection_defaults;
  // The connection string's options (or PGOPTIONS) set a lock_timeout.
  bool options_set_lock_timeout = false;
  // Open sessions even when the database holds code (functions, operators,
  // casts) owned by a role that is neither the connected one nor a
  // superuser; such code runs with the session's privileges. Off: the
  // default Sessions refuse such a database before an operation reads or
  // writes anything there (a move's check goes with its BEGIN, whose
  // transaction is then rolled back, and the session closed).
  bool trust_objects = false;
  // Asking for the password; none: never asked.
  std::shared_ptr<PasswordPrompt> password;
};

// Opens the sessions of an operation. The default connects within the
// connect timeout, retries a server that is full or starting up (53300,
// 57P03) with growing pauses until `retry_until`, refuses a database holding
// code another role owns (unless trust_objects), and sets lock_timeout and
// idle_in_transaction_session_timeout for the session. A caller may give its
// own (a pool, a test fixture); a session must arrive outside a transaction.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual asio::awaitable<std::expected<pg::Connection, pg::Error>> open(
      const Database& db, std::chrono::steady_clock::time_point retry_until) = 0;
  // A session of `db` the operation is done with, in whatever state the
  // operation left it (a transaction still open, broken, closed). The
  // default closes it; a pool may keep it for a later open() once it is
  // clean.
  virtual asio::awaitable<void> give_back(const Database& db, pg::Connection session);
};

// The default Sessions.
Sessions& default_sessions() noexcept;

// Whether `e` is the default Sessions' refusal of a database holding code
// another role owns: its message names each object and its owner, its hint
// what can be done about them there. A caller that can trust the objects
// (Database::trust_objects) says how its users ask for that.
bool refused_untrusted_objects(const pg::Error& e) noexcept;

// Sessions that keep what operations give back for the next operation on the
// same database (the same connection string and parameters): up to
// `per_database` idle sessions of each, the others closed. A session given
// back inside a transaction is rolled back first; one that is broken, still
// busy, inside a pipeline, or not idle after the rollback is closed, never
// kept. New sessions come from `opener` (asked without waiting), which must
// outlive the pool. When a server has no session to spare, the kept sessions
// of other databases are closed and the next session given back goes to the
// operation that waited longest, else a new one is tried again after a
// growing pause until `retry_until`. Kept sessions are closed with the pool.
// For one thread's executor, as operations are.
std::unique_ptr<Sessions> pooled_sessions(std::size_t per_database, Sessions& opener = default_sessions());

// One of an operation's two databases.
enum class Side { none, source, target };
// "source", "target"; "" for none.
std::string_view side_name(Side side) noexcept;

// What the two databases hold after a move.
enum class MoveState {
  unchanged,          // stopped before anything was written
  rolled_back,        // both transactions rolled back: neither database changed
  moved,              // success
  in_both,            // the target committed, the source's commit failed
  left_in_target,     // no transaction: the target keeps what was copied, the source is unchanged
  moved_differing,    // no transaction: moved, but the target's copy differs from the source's
  finished,           // an earlier move had copied the user whole; this one deleted it from the source
  already_moved,      // only the target holds the user: nothing to do
  in_both_differing,  // both hold the user, the copies differ: nothing was changed
  target_unknown,     // the target's COMMIT got no answer and the target could not be asked since
  source_unknown,     // the target committed; the source's COMMIT got no answer, nor could it be asked
  interrupted,        // cancelled before its commits: neither database changed
};

// "moved", "rolled_back", ...: the state's name, stable for documents
// (the program's JSON uses it).
std::string_view state_name(MoveState state) noexcept;

// Why an operation failed.
enum class FailureKind {
  database,           // a statement, a connection or a commit failed (`error` or `library`)
  user_not_found,     // `library` holds the library's UserNotFound
  network_not_found,  // `library` holds the library's NetworkNotFound
  same_database,      // the source and the target are one database
  left_behind,        // rows under the user would be left behind (the inventory's left_behind)
  differs,            // verification: the target's copy differs from the source's (mismatches)
  target_differs,     // the target already holds the user, and its copy differs from the source's
  user_kept,          // the user's row was still in the source after its deletion (a rule or trigger)
  schema,             // a database's soju schema does not fit the move (`schema` says how)
  message_ids,        // soju message ids the target could not keep as they mean (`unkept_ids`)
};

// What the operation was doing when it failed.
enum class Step {
  statement,           // reading, checking, beginning
  connecting,          // opening a session of `side`
  writing,             // the library's writes or the pipelines' answers: a lock timeout is worth telling
  carrying_history,    // carrying the message history
  committing_history,  // committing the history carried in transactions of its own
  rewriting_ids,       // rewriting the message ids of the target's copy
  verifying,           // digesting the target's copy
  checking_deletion,   // checking that the user left the source
  committing_target,   // the target's COMMIT
  committing_source,   // the source's COMMIT, after the target's (remove_user: its database's)
};

// A column a move writes whose type is not the same in both databases.
struct TypeDifference {
  std::string column;       // "\"Message\".time"
  std::string source_type;  // as the catalogue shows it: "timestamp with time zone"
  std::string target_type;
};

// What the two databases' soju schemas hold where a move reads and writes.
struct SchemaCheck {
  std::optional<std::int32_t> source_version;  // soju's "Config".version; empty without one
  std::optional<std::int32_t> target_version;
  // Columns a move reads that the source lacks: "\"User\".max_networks"
  // (before soju's migration 14), "\"User\"" for a missing table.
  std::vector<std::string> source_lacks;
  bool target_empty = false;          // the target holds no soju schema (no "User" table)
  std::vector<TypeDifference> types;  // written columns typed differently on the two sides
  // A database whose search_path does not find soju's tables of "public"
  // by their bare names, as the library's statements name them.
  struct Hidden {
    Side side = Side::none;
    std::string search_path;          // as the session has it
    std::vector<std::string> tables;  // "\"User\"", ...
  };
  std::vector<Hidden> hidden;

  bool refuses() const noexcept {
    return !source_lacks.empty() || target_empty || !types.empty() || !hidden.empty();
  }
};

// What was found out after a COMMIT whose answer was lost.
enum class Afterwards {
  not_asked,         // the COMMIT failed with an answer, or nothing was found out
  unreachable,       // the database could not be asked
  still_committing,  // the session that sent it was still running after the lock timeout
  absent,            // the target does not hold the user
  differs,           // the target holds a copy that differs from the source's
  still_there,       // the database still holds the user
};

struct Failure {
  FailureKind kind = FailureKind::database;
  Step step = Step::statement;
  Side side = Side::none;                        // none: the library's error could not be told apart
  std::optional<pg::Error> error;                // the server's or the connection's error, whole
  std::optional<migrate::MigrateError> library;  // an error the library returned
  bool finishing = false;                        // while finishing an interrupted move
  Afterwards afterwards = Afterwards::not_asked;
  std::optional<SchemaCheck> schema;  // kind schema: what does not fit
  // The table of the failed statement when the library's catalogue names it ("Channel", "User"), whether
  // it failed at once or later in a pipeline; empty for statements of no table of the catalogue.
  std::string_view table;
  // kind message_ids: each id, its table, column and the source's row, and why.
  std::vector<std::string> unkept_ids;
};

struct TableMismatch {
  std::string_view table;
  std::int32_t source_rows = 0;
  std::int32_t target_rows = 0;
};

struct MoveOptions {
  std::optional<std::string> keep_network;  // a reverse migration keeping this network
  bool transaction = true;
  bool pipeline = true;  // inside the transaction, pipeline the library's writes
  bool verify = true;
  bool allow_left_behind = false;
  bool history = true;  // carry the message history (device certificates and timestamps always)
};

// The progress of one operation.
struct ProgressEvent {
  enum class Kind {
    planned,     // `moves`: what the move carries, per table, as the inventory counted it (also
                 // digests of carried columns, "User.created_at", which no rows event counts)
    rows,        // `rows` more rows of `table` acknowledged by the target
    committing,  // the commits begin (at once without a transaction): cancelling no longer stops it
    phase,       // `phase` begins
  };
  // What the move is doing, in this order: reading the source, copying the
  // library's tables, carrying the history (when it is carried), rewriting
  // message ids and verifying the target's copy, committing (inside the
  // transaction). A failure ends it at any of them.
  enum class Phase { reading, copying, history, verifying, committing };
  Kind kind = Kind::planned;
  Phase phase = Phase::reading;
  const Digest* moves = nullptr;
  std::string_view table;
  std::int64_t rows = 0;
};
using ProgressHandler = std::function<void(const ProgressEvent&)>;

// "reading", "copying", "history", "verifying", "committing".
std::string_view phase_name(ProgressEvent::Phase phase) noexcept;

// What a move did.
struct MoveOutcome {
  std::string username;
  bool reverse = false;
  bool transaction = true;
  MoveState state = MoveState::unchanged;
  std::optional<Failure> failure;  // empty on success, and when cancelled (state interrupted)
  bool verified = false;
  // What the source held, once read: counted; the sums of `moves` are there
  // once the move digested the source to compare the target's copy with.
  std::optional<Inventory> inventory;
  std::vector<TableMismatch> mismatches;  // when a comparison of the copies failed
  std::optional<Digest> left_in_target;   // a failure without a transaction: what the target keeps
  std::vector<std::string> not_carried;   // carried columns one of the databases lacks
  // Carried columns the source lacks, filled by the target's default: "\"MessageTarget\".pinned".
  std::vector<std::string> filled_by_default;
  std::uint64_t rewritten_ids = 0;  // soju message ids rewritten in the target

  bool ok() const noexcept { return !failure && state != MoveState::interrupted; }
};

// Moves `username` from `source` to `target` (a reverse migration when
// options.keep_network is set), each side in a transaction of its own,
// committed target first. The databases, the sessions and the handler are
// borrowed until it completes. Pass the arguments as named objects rather
// than temporaries built in the call: GCC 12 can destroy such a temporary
// twice when it is a coroutine's argument.
asio::awaitable<MoveOutcome> move_user(const Database& source, const Database& target, std::string username,
                                       MoveOptions options, ProgressHandler progress = {},
                                       Sessions& sessions = default_sessions());

// ---- plan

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

// A sequence of the target that would give the user's new rows ids its
// table already holds (the sequence set back, or rows inserted with ids).
struct SequenceBehind {
  std::string table;       // "\"Message\""
  std::string sequence;    // as the target's catalogue names it
  std::string next_id;     // the id it would give next
  std::int32_t taken = 0;  // of the ids the move would take, those already in the table
  std::int32_t rows = 0;   // the rows the move inserts there
};

// What a plan finds in the target.
struct TargetCheck {
  std::string source_version;  // server_version of each
  std::string target_version;

  bool in_source = true;  // false: only the target can hold the user
  bool in_target = false;
  // In both: the tables whose content differs from the source's (empty:
  // the copy is the source's), or the error that kept the copy from being read.
  std::vector<std::string_view> differing;
  std::optional<pg::Error> copy_error;

  std::vector<std::string> lacking;  // written by a move, missing: "\"Channel\".detach_on", "\"ReadReceipt\""
  std::vector<std::string> not_carried;  // carried by a move, missing: "\"Message\" (not in the target)"
  // Carried columns the source lacks, which the target's default would fill.
  std::vector<std::string> filled_by_default;
  std::vector<std::string> required;  // NOT NULL without a default, not written: "\"Network\".notes"
  // The user's values the target's columns refuse: "\"Network\".name NULL (1 row)".
  std::vector<std::string> refused_values;
  std::vector<UnknownLabel> unknown_labels;
  std::vector<Collision> collisions;
  std::vector<SequenceBehind> sequences_behind;
  // soju message ids a move's rewrite could not keep as they mean: longer
  // than the target's column takes, or naming a network that is not the
  // user's under the id a moved network would get.
  std::vector<std::string> unkept_ids;
  // What a server would refuse whatever the rows: "does not accept writes
  // (...)", "no INSERT on \"Channel\"".
  struct Refusal {
    Side side = Side::none;
    std::string what;
  };
  std::vector<Refusal> refusals;
};

struct PlanOptions {
  std::optional<std::string> keep_network;  // plan a reverse migration
  bool skip_history = false;
};

struct PlanOutcome {
  std::string username;
  std::optional<Failure> failure;  // empty on success, and when cancelled
  bool cancelled = false;
  // What the source holds and a move would carry; empty when the source has
  // no such user (then `target` says whether the target holds it).
  std::optional<Inventory> inventory;
  std::optional<TargetCheck> target;  // when a target was given
  // Both databases' soju schema versions and the column types a move writes
  // (the target's fields empty without a target); read before the user.
  std::optional<SchemaCheck> schema;
  bool reverse = false;
};

// What a move of `username` would do, read from the source in a read-only
// snapshot; given a target, also what the target holds and what it would
// refuse, read the same way. Writes nothing.
asio::awaitable<PlanOutcome> plan(const Database& source, const std::optional<Database>& target,
                                  std::string username, PlanOptions options,
                                  Sessions& sessions = default_sessions());

// ---- remove

struct RemoveOutcome {
  std::string username;
  std::optional<Failure> failure;  // user_not_found when it is not there; empty on success
  bool cancelled = false;          // cancelled before the COMMIT: nothing was removed
  bool committing = false;         // the failure came at or after the COMMIT
  bool removed = false;            // the user is gone (or, with dry_run, would go)
  std::optional<Digest> rows;      // what went with the user, once counted
  std::vector<LeftBehind> others;  // rows under the user in tables no migration moves
};

// Deletes `username` from `db` in a transaction, after counting what goes
// with it; `dry_run` counts and rolls back. `progress` is told when the
// COMMIT begins.
asio::awaitable<RemoveOutcome> remove_user(const Database& db, std::string username, bool dry_run,
                                           ProgressHandler progress = {},
                                           Sessions& sessions = default_sessions());

// ---- the tables, for people

// A table a move writes, in the order moves write them: the library's
// catalogue (a table's part without a network separately), then the tables
// carried around it.
struct MovedTable {
  std::string_view name;   // "Channel"
  std::string_view label;  // how digests name it: "Channel", "WebPushSubscription (no network)"
  bool network_less = false;
  bool carried = false;  // carried around the library's migration ("Message", ...)
};
std::span<const MovedTable> moved_tables() noexcept;
// How digests name the user's own row ("User") and the networks ("Network").
inline constexpr std::string_view user_table = "User";
inline constexpr std::string_view network_table = "Network";

}  // namespace brindle::move
