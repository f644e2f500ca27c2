#include "abandon.hpp"
#include "converge.hpp"
#include "history.hpp"
#include "message_ids.hpp"
#include "move_counts.hpp"
#include "pipeline_mode.hpp"
#include "same_database.hpp"
#include "session.hpp"
#include "side_client.hpp"
#include "snapshot_reader.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <variant>

namespace brindle::move {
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
  Move(const Database& source, const Database& target, const MoveOptions& options, MoveOutcome& r,
       ProgressHandler progress, Sessions& sessions)
      : source_db_(source),
        target_db_(target),
        options_(options),
        r_(r),
        progress_(progress),
        counts_(r.username, std::move(progress)),
        sessions_(sessions) {}

  Abandon& abandon() noexcept { return abandon_; }

  asio::awaitable<void> run() {
    // Without a transaction nothing can be rolled back: a cancellation lets the move finish.
    if (!options_.transaction) committing();
    // Connecting holds nothing a close could end: it is cancelled instead.
    auto connected = co_await abandon_.unless_requested(connect_pair(sessions_, source_db_, target_db_));
    if (!connected) co_return interrupted();
    auto& pair = *connected;
    if (!pair) co_return fail(on(pair.error(), Step::connecting));
    abandon_.connections = {&pair->source, &pair->target};
    if (abandon_.requested()) co_return interrupted();
    SideClient s(pair->source), t(pair->target);
    if (progress_) t.count_rows(counts_, pair->target);
    co_await run(s, t, pair->source, pair->target);
  }

 private:
  static Side side_of(std::string_view side) noexcept {
    return side == "source" ? Side::source : Side::target;
  }
  static Failure on(Side side, pg::Error e, Step step = Step::statement) {
    return Failure{.step = step, .side = side, .error = std::move(e)};
  }
  static Failure on(const SideError& e, Step step = Step::statement) {
    return on(side_of(e.side), e.error, step);
  }
  static Failure refusal(FailureKind kind) { return Failure{.kind = kind}; }
  // An error the library returned; `side` is where it came from, when known.
  static Failure from_library(const migrate::MigrateError& e, Side side, Step step) {
    if (const auto* db = std::get_if<migrate::Db>(&e)) return on(side, db->error, step);
    const FailureKind kind = std::holds_alternative<migrate::UserNotFound>(e)
                                 ? FailureKind::user_not_found
                                 : FailureKind::network_not_found;
    return Failure{.kind = kind, .step = step, .side = side, .library = e};
  }

  asio::awaitable<void> run(SideClient& source, SideClient& target, pg::Connection& source_connection,
                            pg::Connection& target_connection) {
    const bool tx = options_.transaction;
    if (tx) {
      if (auto b = co_await begin_both(source, target); !b) {
        if (abandon_.requested()) co_return interrupted();
        co_return fail(on(b.error()));
      }
    }
    // Until the library runs, nothing has been written: stopping is just a rollback.
    auto stop = [&](Failure failure) -> asio::awaitable<void> {
      if (tx) co_await rollback_both(source, target);
      if (abandon_.requested()) co_return interrupted();
      fail(std::move(failure));
    };
    auto stop_cancelled = [&]() -> asio::awaitable<void> {
      if (tx) co_await rollback_both(source, target);
      interrupted();
    };

    // One database named twice would find the user "in both, equal" and
    // delete it as the end of an interrupted move.
    auto same = co_await same_database(source, target, tx);
    if (!same) co_return co_await stop(on(same.error()));
    if (*same) co_return co_await stop(refusal(FailureKind::same_database));

    std::optional<std::string_view> keep;
    if (options_.keep_network) keep = *options_.keep_network;
    auto inv = co_await migrate::read_inventory(source, r_.username, keep);
    if (!inv) {
      if (std::holds_alternative<migrate::UserNotFound>(inv.error())) {
        // Only the target holds the user: an earlier run moved it.
        auto present = co_await user_present(target, r_.username);
        if (!present) co_return co_await stop(on(Side::target, std::move(present.error())));
        if (*present) {
          if (tx) co_await rollback_both(source, target);
          r_.state = MoveState::already_moved;
          co_return;
        }
      }
      co_return co_await stop(from_library(inv.error(), Side::source, Step::statement));
    }
    r_.inventory = std::move(*inv);
    Inventory& inventory = *r_.inventory;

    // What is carried around the library's tables, counted and digested
    // from the same snapshot; carried tables are not left behind.
    auto history = co_await plan_history(source, target, !options_.history);
    if (!history) co_return co_await stop(on(history.error()));
    if (auto e = co_await add_history(source, *history, inventory); !e)
      co_return co_await stop(on(Side::source, std::move(e.error())));
    if (auto e = co_await read_user_values(source, *history, r_.username); !e)
      co_return co_await stop(on(Side::source, std::move(e.error())));
    // Message ids the move rewrites are compared in a form the rewrite keeps.
    auto compared = co_await source_copy(source, inventory, &*history);
    if (!compared) co_return co_await stop(on(Side::source, std::move(compared.error())));
    inventory.moves = std::move(*compared);
    // A table not carried shows among the rows left behind; a column is said here.
    for (const auto& m : history->not_carried)
      if (!m.column.empty()) r_.not_carried.push_back(m.table + "." + m.column + " (" + m.why + ")");
    history_ = &*history;
    counts_.planned(inventory.moves);

    if (migrate::total_rows(inventory.left_behind) > 0 && !options_.allow_left_behind)
      co_return co_await stop(refusal(FailureKind::left_behind));

    auto present = co_await user_present(target, r_.username);
    if (!present) co_return co_await stop(on(Side::target, std::move(present.error())));
    if (*present) co_return co_await finish_interrupted(source, target, source_connection);

    if (abandon_.requested()) co_return co_await stop_cancelled();
    // Inside the transaction the library's writes are pipelined: a failure
    // surfaces at the next statement that waits, or when the pipelines end,
    // and the rollback undoes everything sent after it as well.
    const bool piped = tx && options_.pipeline;
    const bool copies = !history->tables.empty();
    // Inside the transaction the history is read on a second source session
    // on the same snapshot, so that carrying it overlaps the library's
    // deletion of the user from the source; without one, on the first.
    // Connecting to it is cancelled, and once open it is closed with the others.
    std::optional<pg::Connection> reader;
    struct Unwatched {
      Abandon& a;
      ~Unwatched() { a.connections[reader_slot] = nullptr; }
    } unwatched{abandon_};
    if (tx && copies) {
      auto opened = co_await abandon_.unless_requested(open_snapshot_reader(source, sessions_, source_db_));
      if (!opened) co_return co_await stop_cancelled();
      if (!*opened) co_return co_await stop(on(Side::source, std::move(opened->error())));
      reader = std::move(**opened);
      if (reader) abandon_.connections[reader_slot] = &*reader;
    }
    if (piped) {
      if (auto b = begin_pipelines(source_connection, target_connection); !b)
        co_return co_await stop(on(b.error()));
    }
    // The history is carried once the library has copied its tables and
    // before it deletes the user from the source, whose cascade takes the
    // history with it. COPY runs outside the pipelines, which are ended
    // (waiting for the library's queued writes). Read on the second session,
    // it is carried alongside the deletion, and the pipelines stay ended;
    // otherwise it is carried first and they are begun again.
    Overlap overlap(co_await asio::this_coro::executor);
    BeforeSourceDeletion hooked(source, [&]() -> asio::awaitable<std::expected<void, Failure>> {
      if (piped && copies) {
        if (auto ended = co_await end_pipelines(source_connection, target_connection); !ended)
          co_return std::unexpected(on(ended.error()));
        counts_.answered();
      }
      if (reader) {
        overlap.start();
        co_return std::expected<void, Failure>{};
      }
      auto carried = co_await carry(source_connection, target_connection, *history, inventory, tx);
      if (!carried) co_return std::unexpected(std::move(carried.error()));
      carried_ = std::move(*carried);
      if (piped && copies) {
        if (auto b = begin_pipelines(source_connection, target_connection); !b)
          co_return std::unexpected(on(b.error()));
      }
      co_return std::expected<void, Failure>{};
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
        if (abandon_.requested()) co_return co_await stop_cancelled();
        co_return co_await stop_after_write(source, target, on(ended.error(), Step::writing));
      }
      counts_.answered();
    }
    // What stopped the move: the library's failure, unless carrying failed it;
    // a history carried alongside can fail a move the library finished.
    const std::optional<Failure> carry_failed = moved ? carry_failure_ : hooked.failure();
    if (!moved || carry_failed) {
      if (tx && abandon_.requested()) co_return co_await stop_cancelled();
      r_.failure = carry_failed ? *carry_failed : library_failure(moved.error(), source, target);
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
        Failure failure = on(Side::target, std::move(rewritten.error()), Step::rewriting_ids);
        if (!tx) {
          // The library has deleted the user from the source by now.
          r_.state = MoveState::moved;
          co_return fail_keeping_state(std::move(failure));
        }
        co_return co_await stop_after_write(source, target, std::move(failure));
      }
      r_.rewritten_ids = *rewritten;
    }

    if (options_.verify) {
      auto arrived = co_await target_copy(target, inventory, history_);
      if (!arrived) {
        Failure failure = on(Side::target, std::move(arrived.error()), Step::verifying);
        if (!tx) {
          r_.state = MoveState::moved;
          co_return fail_keeping_state(std::move(failure));
        }
        if (abandon_.requested()) co_return co_await stop_cancelled();
        co_return co_await stop_after_write(source, target, std::move(failure));
      }
      r_.mismatches = mismatches(inventory.moves, *arrived);
      if (!r_.mismatches.empty()) {
        if (!tx) {
          r_.state = MoveState::moved_differing;
          co_return fail_keeping_state(refusal(FailureKind::differs));
        }
        co_return co_await stop_after_write(source, target, refusal(FailureKind::differs));
      }
      r_.verified = true;
    }

    if (auto problem = co_await deletion_problem(source)) {
      if (!tx) {
        r_.state = MoveState::in_both;
        co_return fail_keeping_state(std::move(*problem));
      }
      co_return co_await stop_after_write(source, target, std::move(*problem));
    }

    if (tx) {
      if (abandon_.requested()) co_return co_await stop_cancelled();
      committing();
      Committers committers;
      committers.source = co_await committer_of(source_connection);
      committers.target = co_await committer_of(target_connection);
      co_await commit_and_establish(source, target, sessions_, source_db_, target_db_, committers, inventory,
                                    history_, r_);
      co_return;
    }
    r_.state = MoveState::moved;
  }

  // Both hold the user. When the target's copy is the source's, an earlier
  // run was interrupted after the target's commit: delete the user from the
  // source. Otherwise refuse, changing nothing.
  asio::awaitable<void> finish_interrupted(SideClient& source, SideClient& target,
                                           pg::Connection& source_connection) {
    const bool tx = options_.transaction;
    const Inventory& inventory = *r_.inventory;
    auto copy = co_await target_copy(target, inventory, history_);
    if (!copy) {
      if (tx) co_await rollback_both(source, target);
      co_return fail(on(Side::target, std::move(copy.error())));
    }
    r_.mismatches = mismatches(inventory.moves, *copy);
    if (!r_.mismatches.empty()) {
      if (tx) co_await rollback_both(source, target);
      r_.state = MoveState::in_both_differing;
      co_return fail_keeping_state(refusal(FailureKind::target_differs));
    }
    if (tx) co_await rollback(target);  // nothing was written there
    if (abandon_.requested()) {
      if (tx) co_await rollback(source);
      co_return interrupted();
    }
    auto removed = co_await migrate::remove_user(source, r_.username);
    if (!removed) {
      if (tx) co_await rollback(source);
      if (abandon_.requested()) co_return interrupted();
      r_.state = MoveState::in_both;
      Failure failure = library_failure(removed.error(), source, target);
      failure.finishing = true;
      co_return fail_keeping_state(std::move(failure));
    }
    if (auto problem = co_await deletion_problem(source)) {
      if (tx) co_await rollback(source);
      r_.state = MoveState::in_both;
      problem->finishing = true;
      co_return fail_keeping_state(std::move(*problem));
    }
    if (tx) {
      committing();
      const Committer committer = co_await committer_of(source_connection);
      if (auto c = co_await commit(source); !c) {
        const bool took_effect =
            co_await source_commit_took_effect(c.error(), true, sessions_, source_db_, committer, r_);
        if (!took_effect) co_return;
      }
    }
    r_.verified = true;
    r_.state = MoveState::finished;
  }

  // Empty when the user is gone from the source after its deletion. The
  // library does not look at what the deletion affected: a rule or trigger on
  // the source's "User" can keep the row, which would leave the user in both
  // databases behind a reported success.
  asio::awaitable<std::optional<Failure>> deletion_problem(SideClient& source) {
    auto still_there = co_await user_present(source, r_.username);
    if (!still_there) co_return on(Side::source, std::move(still_there.error()), Step::checking_deletion);
    if (*still_there) co_return Failure{.kind = FailureKind::user_kept, .side = Side::source};
    co_return std::nullopt;
  }

  // A library error, naming the side whose statement failed when it can be told.
  static Failure library_failure(const migrate::MigrateError& e, const SideClient& source,
                                 const SideClient& target) {
    const auto* db = std::get_if<migrate::Db>(&e);
    if (db == nullptr) return from_library(e, Side::none, Step::writing);
    const Side side = source.raised(db->error)   ? Side::source
                      : target.raised(db->error) ? Side::target
                                                 : Side::none;
    return on(side, db->error, Step::writing);
  }

  void interrupted() {
    r_.state = MoveState::interrupted;
    r_.failure.reset();
  }

  // From here on a cancellation is held until the state is known.
  void committing() {
    abandon_.committing = true;
    if (progress_) progress_({.kind = ProgressEvent::Kind::committing});
  }

  // Without the move's transaction, the carrying is one transaction of
  // its own on each side: COPY reads its scope from settings local to one.
  asio::awaitable<std::expected<Carried, Failure>> carry(pg::Connection& source, pg::Connection& target,
                                                         const HistoryPlan& plan, const Inventory& inventory,
                                                         bool in_transaction) {
    std::vector<std::int32_t> networks;
    for (std::size_t i = 0; i < inventory.networks.size(); ++i)
      if (!inventory.kept || *inventory.kept == i) networks.push_back(inventory.networks[i].id);
    if (!in_transaction) {
      if (auto b = co_await begin_both(source, target); !b) co_return std::unexpected(on(b.error()));
    }
    RowsStreamed streamed = [this](std::string_view table, std::uint64_t rows) {
      counts_.streamed(table, rows);
    };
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
      co_return std::unexpected(on(carried.error(), Step::carrying_history));
    }
    if (!in_transaction) {
      if (auto c = co_await commit_target_then_source(source, target); !c)
        co_return std::unexpected(on(c.error(), Step::committing_history));
    }
    co_return std::move(*carried);
  }

  asio::awaitable<void> stop_after_write(pg::Client& source, pg::Client& target, Failure failure) {
    co_await rollback_both(source, target);
    r_.state = MoveState::rolled_back;
    fail_keeping_state(std::move(failure));
  }

  // Where the second source session goes in abandon_.connections.
  static constexpr std::size_t reader_slot = 2;

  void close_reader(std::optional<pg::Connection>& reader) noexcept {
    abandon_.connections[reader_slot] = nullptr;
    reader.reset();
  }

  void fail(Failure failure) {
    r_.state = MoveState::unchanged;
    fail_keeping_state(std::move(failure));
  }

  void fail_keeping_state(Failure failure) { r_.failure = std::move(failure); }

  const Database& source_db_;
  const Database& target_db_;
  const MoveOptions& options_;
  MoveOutcome& r_;
  ProgressHandler progress_;
  MoveCounts counts_;
  Sessions& sessions_;
  Abandon abandon_;
  std::optional<Carried> carried_;
  std::optional<Failure> carry_failure_;  // of a history carried alongside the deletion
  const HistoryPlan* history_ = nullptr;  // once planned, for the digests of the target's copy
};

}  // namespace

asio::awaitable<MoveOutcome> move_user(const Database& source, const Database& target, std::string username,
                                       MoveOptions options, ProgressHandler progress, Sessions& sessions) {
  MoveOutcome r;
  r.username = std::move(username);
  r.reverse = options.keep_network.has_value();
  r.transaction = options.transaction;
  Move move(source, target, options, r, std::move(progress), sessions);
  auto body = [](Move& m, MoveOutcome& out) -> asio::awaitable<MoveOutcome> {
    co_await m.run();
    m.abandon().connections = {};  // ended with the run
    co_return std::move(out);
  };
  co_return co_await abandonable(move.abandon(), body(move, r));
}

}  // namespace brindle::move
