#include "move_user.hpp"

#include "converge.hpp"
#include "errors.hpp"
#include "history.hpp"
#include "message_ids.hpp"
#include "move_counts.hpp"
#include "pipeline_mode.hpp"
#include "same_database.hpp"
#include "session.hpp"
#include "side_client.hpp"
#include "signals.hpp"
#include "snapshot_reader.hpp"
#include "text.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <variant>

namespace brindle::cli {
namespace {

std::vector<TableMismatch> mismatches(const Digest& source, const Digest& target) {
  std::vector<TableMismatch> out;
  for (std::string_view t : migrate::differing_tables(source, target))
    out.push_back({t, source.rows(t), target.rows(t)});
  return out;
}

// Lets the history's carrier wait for the library to reach its deletion:
// start() when it does, finish() once the library is done, either way.
class Overlap {
 public:
  explicit Overlap(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}
  void start() {
    started_ = true;
    timer_.cancel();
  }
  void finish() {
    finished_ = true;
    timer_.cancel();
  }
  bool started() const noexcept { return started_; }
  // True once started; false when the library finished without starting it.
  asio::awaitable<bool> wait_for_start() {
    while (!started_ && !finished_) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return started_;
  }

 private:
  asio::steady_timer timer_;
  bool started_ = false;
  bool finished_ = false;
};

// Runs one migration; `r` collects the outcome as it goes.
class Move {
 public:
  Move(const Database& source, const Database& target, const MoveOptions& options, MoveResult& r,
       MoveCounts* counts)
      : source_db_(source), target_db_(target), options_(options), r_(r), counts_(counts) {}

  asio::awaitable<void> run() {
    // Without a transaction nothing can be rolled back: a signal lets the move finish.
    watch_.committing = !options_.transaction;
    Watched watched(watch_);
    // Connecting holds nothing a signal could close: it is cancelled instead.
    auto connected = co_await unless_interrupted(connect_pair(source_db_, target_db_));
    if (!connected) co_return interrupted();
    auto& pair = *connected;
    if (!pair) {
      const Database& db = pair.error().side == "source" ? source_db_ : target_db_;
      fail(ExitCode::database,
           "cannot connect to the " + db.role + " (" + db.display + "): " + error_text(pair.error().error));
      co_return;
    }
    watch_.connections = {&pair->source, &pair->target};
    if (caught_signal() != 0) co_return interrupted();
    SideClient s(pair->source), t(pair->target);
    if (counts_ != nullptr) t.count_rows(*counts_, pair->target);
    co_await run(s, t, pair->source, pair->target);
  }

 private:
  asio::awaitable<void> run(SideClient& source, SideClient& target, pg::Connection& source_connection,
                            pg::Connection& target_connection) {
    const bool tx = options_.transaction;
    if (tx) {
      if (auto b = co_await begin_both(source, target); !b) {
        if (caught_signal() != 0) co_return interrupted();
        fail(ExitCode::database, std::string(b.error().side) + ": " + error_text(b.error().error));
        co_return;
      }
    }
    // Until the library runs, nothing has been written: stopping is just a rollback.
    auto stop = [&](ExitCode code, std::string message) -> asio::awaitable<void> {
      if (tx) co_await rollback_both(source, target);
      if (caught_signal() != 0) co_return interrupted();
      fail(code, std::move(message));
    };

    // One database named twice would find the user "in both, equal" and
    // delete it as the end of an interrupted move.
    auto same = co_await same_database(source, target, tx);
    if (!same)
      co_return co_await stop(ExitCode::database,
                              std::string(same.error().side) + ": " + error_text(same.error().error));
    if (*same) co_return co_await stop(ExitCode::usage, same_database_text);

    std::optional<std::string_view> keep;
    if (options_.keep_network) keep = *options_.keep_network;
    auto inv = co_await migrate::read_inventory(source, r_.username, keep);
    if (!inv) {
      if (std::holds_alternative<migrate::UserNotFound>(inv.error())) {
        // Only the target holds the user: an earlier run moved it.
        auto present = co_await user_present(target, r_.username);
        if (!present) co_return co_await stop(ExitCode::database, "target: " + error_text(present.error()));
        if (*present) {
          if (tx) co_await rollback_both(source, target);
          r_.state = MoveState::already_moved;
          co_return;
        }
      }
      co_return co_await stop(exit_code_of(inv.error()), error_text("source", inv.error()));
    }
    r_.inventory = std::move(*inv);
    Inventory& inventory = *r_.inventory;

    // What is carried around the library's tables, counted and digested
    // from the same snapshot; carried tables are not left behind.
    auto history = co_await plan_history(source, target, !options_.history);
    if (!history)
      co_return co_await stop(ExitCode::database,
                              std::string(history.error().side) + ": " + error_text(history.error().error));
    if (auto e = co_await add_history(source, *history, inventory); !e)
      co_return co_await stop(ExitCode::database, "source: " + error_text(e.error()));
    if (auto e = co_await read_user_values(source, *history, r_.username); !e)
      co_return co_await stop(ExitCode::database, "source: " + error_text(e.error()));
    // Message ids the move rewrites are compared in a form the rewrite keeps.
    auto compared = co_await source_copy(source, inventory, &*history);
    if (!compared) co_return co_await stop(ExitCode::database, "source: " + error_text(compared.error()));
    inventory.moves = std::move(*compared);
    // A table not carried shows among the rows left behind; a column is said here.
    for (const auto& m : history->not_carried)
      if (!m.column.empty()) r_.not_carried.push_back(m.table + "." + m.column + " (" + m.why + ")");
    history_ = &*history;
    if (counts_ != nullptr) counts_->planned(inventory.moves);

    if (migrate::total_rows(inventory.left_behind) > 0 && !options_.allow_left_behind)
      co_return co_await stop(ExitCode::refused, "rows under this user would be left behind (" +
                                                     left_behind_text(inventory.left_behind) +
                                                     "); give --allow-left-behind to move without them");

    auto present = co_await user_present(target, r_.username);
    if (!present) co_return co_await stop(ExitCode::database, "target: " + error_text(present.error()));
    if (*present) co_return co_await finish_interrupted(source, target, source_connection.backend_pid());

    if (caught_signal() != 0) co_return co_await stop(ExitCode::ok, "");
    // Inside the transaction the library's writes are pipelined: a failure
    // surfaces at the next statement that waits, or when the pipelines end,
    // and the rollback undoes everything sent after it as well.
    const bool piped = tx && options_.pipeline;
    const bool copies = !history->tables.empty();
    // Inside the transaction the history is read on a second source session
    // on the same snapshot, so that carrying it overlaps the library's
    // deletion of the user from the source; without one, on the first.
    // It is under the signal rules of the others: connecting to it is
    // cancelled, and once open it is closed with them.
    std::optional<pg::Connection> reader;
    struct Unwatched {
      Watch& w;
      ~Unwatched() { w.connections[reader_slot] = nullptr; }
    } unwatched{watch_};
    if (tx && copies) {
      auto opened = co_await unless_interrupted(open_snapshot_reader(source, source_db_));
      if (!opened) co_return co_await stop(ExitCode::ok, "");
      if (!*opened) co_return co_await stop(ExitCode::database, "source: " + error_text(opened->error()));
      reader = std::move(**opened);
      if (reader) watch_.connections[reader_slot] = &*reader;
    }
    // Inside the transaction the library's writes are pipelined: a failure
    // surfaces at the next statement that waits, or when the pipelines end,
    // and the rollback undoes everything sent after it as well.
    if (piped) {
      if (auto b = begin_pipelines(source_connection, target_connection); !b)
        co_return co_await stop(ExitCode::database,
                                std::string(b.error().side) + ": " + error_text(b.error().error));
    }
    // The history is carried once the library has copied its tables and
    // before it deletes the user from the source, whose cascade takes the
    // history with it. COPY runs outside the pipelines, which are ended
    // (waiting for the library's queued writes). Read on the second session,
    // it is carried alongside the deletion, and the pipelines stay ended;
    // otherwise it is carried first and they are begun again.
    Overlap overlap(co_await asio::this_coro::executor);
    BeforeSourceDeletion hooked(source, [&]() -> asio::awaitable<std::expected<void, std::string>> {
      if (piped && copies) {
        if (auto ended = co_await end_pipelines(source_connection, target_connection); !ended)
          co_return std::unexpected(std::string(ended.error().side) + ": " + error_text(ended.error().error));
        if (counts_ != nullptr) counts_->answered();
      }
      if (reader) {
        overlap.start();
        co_return std::expected<void, std::string>{};
      }
      auto carried = co_await carry(source_connection, target_connection, *history, inventory, tx);
      if (!carried) co_return std::unexpected(std::move(carried.error()));
      carried_ = std::move(*carried);
      if (piped && copies) {
        if (auto b = begin_pipelines(source_connection, target_connection); !b)
          co_return std::unexpected(std::string(b.error().side) + ": " + error_text(b.error().error));
      }
      co_return std::expected<void, std::string>{};
    });
    auto library = [&]() -> asio::awaitable<std::expected<void, migrate::MigrateError>> {
      std::expected<void, migrate::MigrateError> moved;
      if (options_.keep_network)
        moved = co_await migrate::reverse_migrate_user(hooked, target, r_.username, *options_.keep_network);
      else
        moved = co_await migrate::migrate_user(hooked, target, r_.username);
      // A failed move need not wait for the history: closing the reader ends its copy.
      if (!moved && overlap.started() && reader) reader->close();
      overlap.finish();
      co_return moved;
    };
    auto carrier = [&]() -> asio::awaitable<void> {
      if (!co_await overlap.wait_for_start()) co_return;
      auto carried = co_await carry(*reader, target_connection, *history, inventory, tx);
      if (carried)
        carried_ = std::move(*carried);
      else
        carry_failure_ = std::move(carried.error());
      close_reader(reader);  // its read-only transaction ends with it
    };
    std::expected<void, migrate::MigrateError> moved;
    if (reader) {
      using namespace asio::experimental::awaitable_operators;
      moved = co_await (library() && carrier());
      close_reader(reader);  // also when the library never reached its deletion
    } else {
      moved = co_await library();
    }
    // Unless the carrying ended them and failed before beginning them again:
    // it then says what failed.
    if (piped && (source_connection.in_pipeline() || target_connection.in_pipeline())) {
      // A failure the pipelines kept is the one that stopped the library too;
      // reported from here, it names its database.
      auto ended = co_await end_pipelines(source_connection, target_connection);
      if (!ended) {
        if (caught_signal() != 0) co_return co_await stop(ExitCode::ok, "");
        std::string text = std::string(ended.error().side) + ": " + error_text(ended.error().error);
        const Database& side = ended.error().side == "source" ? source_db_ : target_db_;
        if (const std::string limit = limit_text(ended.error().error, side.limits); !limit.empty())
          text += "; " + limit;
        co_return co_await stop_after_write(source, target, ExitCode::database, std::move(text));
      }
      if (counts_ != nullptr) counts_->answered();
    }
    // What stopped the move: the library's failure, unless carrying failed it;
    // a history carried alongside can fail a move the library finished.
    const std::optional<std::string> carry_failed = moved ? carry_failure_ : hooked.failure();
    if (!moved || carry_failed) {
      if (tx && caught_signal() != 0) co_return co_await stop(ExitCode::ok, "");
      if (!moved) {
        r_.code = exit_code_of(moved.error());
        r_.error = library_error_text(moved.error(), source, target);
      }
      if (carry_failed) {
        r_.code = ExitCode::database;
        r_.error = *carry_failed;
      }
      if (tx) {
        co_await rollback_both(source, target);
        r_.state = MoveState::rolled_back;
      } else {
        // Nothing is undone: report what the target now keeps.
        r_.state = MoveState::left_in_target;
        if (auto kept = co_await target_copy(target, inventory, nullptr))
          r_.left_in_target = std::move(*kept);
      }
      co_return;
    }

    // The message ids in the moved receipts and channels are made to name the
    // moved networks and messages before the verification, which compares
    // what will be committed.
    if (carried_) {
      auto rewritten = co_await rewrite_message_ids(target, carried_->rewrites);
      if (!rewritten) {
        std::string message = "target: rewriting message ids: " + error_text(rewritten.error());
        if (!tx) {
          // The library has deleted the user from the source by now.
          r_.state = MoveState::moved;
          fail_keeping_state(ExitCode::database, std::move(message));
          co_return;
        }
        co_return co_await stop_after_write(source, target, ExitCode::database, std::move(message));
      }
      r_.rewritten_ids = *rewritten;
    }

    if (options_.verify) {
      auto arrived = co_await target_copy(target, inventory, history_);
      if (!arrived) {
        if (!tx) {
          r_.state = MoveState::moved;
          fail_keeping_state(ExitCode::database, "verifying the target: " + error_text(arrived.error()));
          co_return;
        }
        if (caught_signal() != 0) co_return co_await stop(ExitCode::ok, "");
        co_return co_await stop_after_write(source, target, ExitCode::database,
                                            "verifying the target: " + error_text(arrived.error()));
      }
      r_.mismatches = mismatches(inventory.moves, *arrived);
      if (!r_.mismatches.empty()) {
        if (!tx) {
          r_.state = MoveState::moved_differing;
          fail_keeping_state(ExitCode::refused,
                             "verification failed: the target's copy differs from the source's");
          co_return;
        }
        co_return co_await stop_after_write(
            source, target, ExitCode::refused,
            "verification failed: the target's copy differs from the source's");
      }
      r_.verified = true;
    }

    if (auto message = co_await deletion_problem(source); !message.empty()) {
      if (!tx) {
        r_.state = MoveState::in_both;
        fail_keeping_state(ExitCode::database, std::move(message));
        co_return;
      }
      co_return co_await stop_after_write(source, target, ExitCode::database, std::move(message));
    }

    if (tx) {
      if (caught_signal() != 0) co_return co_await stop(ExitCode::ok, "");
      watch_.committing = true;
      const Backends backends{source_connection.backend_pid(), target_connection.backend_pid()};
      co_await commit_and_establish(source, target, source_db_, target_db_, backends, inventory, history_,
                                    r_);
      co_return;
    }
    r_.state = MoveState::moved;
  }

  // Both hold the user. When the target's copy is the source's, an earlier
  // run was interrupted after the target's commit: delete the user from the
  // source. Otherwise refuse, changing nothing.
  asio::awaitable<void> finish_interrupted(SideClient& source, SideClient& target, int source_backend) {
    const bool tx = options_.transaction;
    const Inventory& inventory = *r_.inventory;
    auto copy = co_await target_copy(target, inventory, history_);
    if (!copy) {
      if (tx) co_await rollback_both(source, target);
      co_return fail(ExitCode::database, "target: " + error_text(copy.error()));
    }
    r_.mismatches = mismatches(inventory.moves, *copy);
    if (!r_.mismatches.empty()) {
      if (tx) co_await rollback_both(source, target);
      r_.state = MoveState::in_both_differing;
      co_return fail_keeping_state(
          ExitCode::refused, "the target already holds this user, and its copy differs from the source's");
    }
    if (tx) co_await rollback(target);  // nothing was written there
    if (caught_signal() != 0) {
      if (tx) co_await rollback(source);
      co_return interrupted();
    }
    auto removed = co_await migrate::remove_user(source, r_.username);
    if (!removed) {
      if (tx) co_await rollback(source);
      if (caught_signal() != 0) co_return interrupted();
      r_.state = MoveState::in_both;
      co_return fail_keeping_state(
          ExitCode::database, "finishing the move: " + library_error_text(removed.error(), source, target));
    }
    if (auto message = co_await deletion_problem(source); !message.empty()) {
      if (tx) co_await rollback(source);
      r_.state = MoveState::in_both;
      co_return fail_keeping_state(ExitCode::database, "finishing the move: " + std::move(message));
    }
    if (tx) {
      watch_.committing = true;
      if (auto c = co_await commit(source); !c) {
        if (!co_await source_commit_took_effect(
                c.error(), "finishing the move: committing the source failed: ", source_db_, source_backend,
                r_))
          co_return;
      }
    }
    r_.verified = true;
    r_.state = MoveState::finished;
  }

  // Empty when the user is gone from the source after its deletion. The
  // library does not look at what the deletion affected: a rule or trigger on
  // the source's "User" can keep the row, which would leave the user in both
  // databases behind a reported success.
  asio::awaitable<std::string> deletion_problem(SideClient& source) {
    auto still_there = co_await user_present(source, r_.username);
    if (!still_there) co_return "source: checking the deletion: " + error_text(still_there.error());
    if (*still_there)
      co_return "source: the user's row is still there after its deletion (a rule or trigger on \"User\" kept it)";
    co_return std::string();
  }

  // A library error, naming the side whose statement failed.
  std::string library_error_text(const migrate::MigrateError& e, const SideClient& source,
                                 const SideClient& target) const {
    const auto* db = std::get_if<migrate::Db>(&e);
    if (db == nullptr) return error_text(e);
    const bool from_source = source.raised(db->error);
    const bool from_target = !from_source && target.raised(db->error);
    std::string text = from_source   ? "source: " + error_text(db->error)
                       : from_target ? "target: " + error_text(db->error)
                                     : error_text(e);
    const Database& side = from_source ? source_db_ : target_db_;
    if (const std::string limit = limit_text(db->error, side.limits); !limit.empty()) text += "; " + limit;
    return text;
  }

  void interrupted() {
    const int signal = caught_signal();
    r_.signal = signal;
    r_.state = MoveState::interrupted;
    r_.code = static_cast<ExitCode>(signal_exit_code(signal));
    r_.error = "interrupted by " + signal_name(signal) + " before the commits";
  }

  // Without the program's transaction, the carrying is one transaction of
  // its own on each side: COPY reads its scope from settings local to one.
  asio::awaitable<std::expected<Carried, std::string>> carry(pg::Connection& source, pg::Connection& target,
                                                             const HistoryPlan& plan,
                                                             const Inventory& inventory,
                                                             bool in_transaction) {
    auto failed = [](const SideError& e, std::string_view what) {
      return std::unexpected(std::string(e.side) + ": " + std::string(what) + error_text(e.error));
    };
    std::vector<std::int32_t> networks;
    for (std::size_t i = 0; i < inventory.networks.size(); ++i)
      if (!inventory.kept || *inventory.kept == i) networks.push_back(inventory.networks[i].id);
    if (!in_transaction) {
      if (auto b = co_await begin_both(source, target); !b) co_return failed(b.error(), "");
    }
    RowsStreamed streamed;
    if (counts_ != nullptr)
      streamed = [this](std::string_view table, std::uint64_t rows) { counts_->streamed(table, rows); };
    auto carried = co_await carry_history(source, target, plan, r_.username, networks, streamed);
    if (carried) {
      auto rewrites = co_await plan_message_id_rewrites(source, target, *carried, r_.username);
      if (!rewrites)
        carried = std::unexpected(std::move(rewrites.error()));
      else
        carried->rewrites = std::move(*rewrites);
    }
    if (!carried) {
      if (!in_transaction) co_await rollback_both(source, target);
      co_return failed(carried.error(), "carrying the history: ");
    }
    if (!in_transaction) {
      if (auto c = co_await commit_target_then_source(source, target); !c)
        co_return failed(c.error(), "committing the history: ");
    }
    co_return std::move(*carried);
  }

  asio::awaitable<void> stop_after_write(pg::Client& source, pg::Client& target, ExitCode code,
                                         std::string message) {
    co_await rollback_both(source, target);
    r_.state = MoveState::rolled_back;
    fail_keeping_state(code, std::move(message));
  }

  // Where the second source session goes in watch_.connections.
  static constexpr std::size_t reader_slot = 2;

  void close_reader(std::optional<pg::Connection>& reader) noexcept {
    watch_.connections[reader_slot] = nullptr;
    reader.reset();
  }

  void fail(ExitCode code, std::string message) {
    r_.state = MoveState::unchanged;
    fail_keeping_state(code, std::move(message));
  }

  void fail_keeping_state(ExitCode code, std::string message) {
    r_.code = code;
    r_.error = std::move(message);
  }

  const Database& source_db_;
  const Database& target_db_;
  const MoveOptions& options_;
  MoveResult& r_;
  MoveCounts* counts_;  // when the progress line is drawn
  Watch watch_{r_.username};
  std::optional<Carried> carried_;
  std::optional<std::string> carry_failure_;  // of a history carried alongside the deletion
  const HistoryPlan* history_ = nullptr;      // once planned, for the digests of the target's copy
};

}  // namespace

asio::awaitable<MoveResult> move_user(const Database& source, const Database& target, std::string username,
                                      const MoveOptions& options, MoveCounts* counts) {
  MoveResult r;
  r.username = std::move(username);
  r.reverse = options.keep_network.has_value();
  r.transaction = options.transaction;
  Move move(source, target, options, r, counts);
  co_await move.run();
  co_return r;
}

}  // namespace brindle::cli
