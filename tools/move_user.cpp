#include "move_user.hpp"

#include "errors.hpp"
#include "pipeline_mode.hpp"
#include "history.hpp"
#include "text.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <array>

namespace brindle::cli {
namespace {

constexpr std::string_view target_user_sql = R"(SELECT 1 AS present FROM "User" WHERE username = $1)";

// The scope of the digest of what arrives in the target under `username`.
DigestScope target_scope(const Inventory& inventory, std::string_view username) noexcept {
  return {username, std::nullopt, !inventory.reverse()};
}

std::vector<TableMismatch> mismatches(const Digest& source, const Digest& target) {
  std::vector<TableMismatch> out;
  for (std::string_view t : migrate::differing_tables(source, target))
    out.push_back({t, source.rows(t), target.rows(t)});
  return out;
}

// Runs one migration; `r` collects the outcome as it goes.
class Move {
 public:
  Move(const Database& source, const Database& target, const MoveOptions& options, MoveResult& r)
      : source_db_(source), target_db_(target), options_(options), r_(r) {}

  asio::awaitable<void> run() {
    auto source = co_await pg::Connection::connect(source_db_.conninfo);
    if (!source) {
      fail(ExitCode::database,
           "cannot connect to the source (" + source_db_.display + "): " + error_text(source.error()));
      co_return;
    }
    auto target = co_await pg::Connection::connect(target_db_.conninfo);
    if (!target) {
      fail(ExitCode::database,
           "cannot connect to the target (" + target_db_.display + "): " + error_text(target.error()));
      co_return;
    }
    co_await run(*source, *target);
  }

 private:
  asio::awaitable<void> run(pg::Connection& source_connection, pg::Connection& target_connection) {
    pg::Client& source = source_connection;
    pg::Client& target = target_connection;
    const bool tx = options_.transaction;
    if (tx) {
      if (auto b = co_await begin_both(source, target); !b) {
        fail(ExitCode::database, std::string(b.error().side) + ": " + error_text(b.error().error));
        co_return;
      }
    }
    // Until the library runs, nothing has been written: stopping is just a rollback.
    auto stop = [&](ExitCode code, std::string message) -> asio::awaitable<void> {
      if (tx) co_await rollback_both(source, target);
      fail(code, std::move(message));
    };

    std::optional<std::string_view> keep;
    if (options_.keep_network) keep = *options_.keep_network;
    auto inv = co_await migrate::read_inventory(source, r_.username, keep);
    if (!inv) co_return co_await stop(exit_code_of(inv.error()), "source: " + error_text(inv.error()));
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
    // A table not carried shows among the rows left behind; a column is said here.
    for (const auto& m : history->not_carried)
      if (!m.column.empty()) r_.not_carried.push_back(m.table + "." + m.column + " (" + m.why + ")");

    const std::array<pg::Param, 1> params = {pg::param(r_.username)};
    auto present = co_await target.query_opt(target_user_sql, params);
    if (!present) co_return co_await stop(ExitCode::database, "target: " + error_text(present.error()));
    if (!present->empty())
      co_return co_await stop(ExitCode::database, "a user of this name already exists in the target");

    if (migrate::total_rows(inventory.left_behind) > 0 && !options_.allow_left_behind)
      co_return co_await stop(ExitCode::refused, "rows under this user would be left behind (" +
                                                     left_behind_text(inventory.left_behind) +
                                                     "); give --allow-left-behind to move without them");

    // Inside the transaction the library's writes are pipelined: a failure
    // surfaces at the next statement that waits, or when the pipelines end,
    // and the rollback undoes everything sent after it as well.
    const bool piped = tx && options_.pipeline;
    if (piped) {
      if (auto b = begin_pipelines(source_connection, target_connection); !b)
        co_return co_await stop(ExitCode::database, std::string(b.error().side) + ": " + error_text(b.error().error));
    }
    // The history is carried once the library has copied its tables and
    // before it deletes the user from the source, whose cascade takes the
    // history with it. COPY runs outside the pipelines, which are ended
    // (waiting for the library's queued writes) and begun again around it;
    // the "User" columns alone go through the pipelines.
    const bool copies = !history->tables.empty();
    BeforeSourceDeletion hooked(source, [&]() -> asio::awaitable<std::expected<void, std::string>> {
      if (piped && copies) {
        if (auto ended = co_await end_pipelines(source_connection, target_connection); !ended)
          co_return std::unexpected(std::string(ended.error().side) + ": " + error_text(ended.error().error));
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
    std::expected<void, migrate::MigrateError> moved;
    if (options_.keep_network)
      moved = co_await migrate::reverse_migrate_user(hooked, target, r_.username, *options_.keep_network);
    else
      moved = co_await migrate::migrate_user(hooked, target, r_.username);
    // Unless the carrying ended them and failed before beginning them again:
    // it then says what failed.
    if (piped && (source_connection.in_pipeline() || target_connection.in_pipeline())) {
      // A failure the pipelines kept is the one that stopped the library too;
      // reported from here, it names its database.
      auto ended = co_await end_pipelines(source_connection, target_connection);
      if (!ended) {
        co_return co_await stop_after_write(source, target, ExitCode::database,
                                            std::string(ended.error().side) + ": " + error_text(ended.error().error));
      }
    }
    if (!moved) {
      r_.code = exit_code_of(moved.error());
      r_.error = error_text(moved.error());
      if (hooked.failure()) {
        r_.code = ExitCode::database;
        r_.error = *hooked.failure();
      }
      if (tx) {
        co_await rollback_both(source, target);
        r_.state = MoveState::rolled_back;
      } else {
        // Nothing is undone: report what the target now keeps.
        r_.state = MoveState::left_in_target;
        if (auto kept = co_await migrate::read_digest(target, target_scope(inventory, r_.username)))
          r_.left_in_target = std::move(*kept);
      }
      co_return;
    }

    if (options_.verify) {
      auto arrived = co_await migrate::read_digest(target, target_scope(inventory, r_.username));
      if (arrived) {
        auto more = co_await read_history_digest(target, *history, target_scope(inventory, r_.username));
        if (!more) arrived = std::unexpected(std::move(more.error()));
        else arrived->tables.insert(arrived->tables.end(), more->begin(), more->end());
      }
      if (!arrived) {
        if (!tx) {
          r_.state = MoveState::moved;
          fail_keeping_state(ExitCode::database, "verifying the target: " + error_text(arrived.error()));
          co_return;
        }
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

    // Once the copies compare equal: the message ids in the moved receipts
    // and channels name the moved networks and messages.
    if (carried_) {
      auto rewritten = co_await rewrite_message_ids(target, carried_->rewrites);
      if (!rewritten) {
        std::string message = "target: rewriting message ids: " + error_text(rewritten.error());
        if (!tx) {
          r_.state = MoveState::left_in_target;
          fail_keeping_state(ExitCode::database, std::move(message));
          co_return;
        }
        co_return co_await stop_after_write(source, target, ExitCode::database, std::move(message));
      }
      r_.rewritten_ids = *rewritten;
    }

    if (tx) {
      if (auto c = co_await commit_target_then_source(source, target); !c) {
        r_.state = c.error().side == "target" ? MoveState::rolled_back : MoveState::in_both;
        fail_keeping_state(
            ExitCode::database,
            r_.state == MoveState::rolled_back
                ? "committing the target failed: " + error_text(c.error().error)
                : "the target committed, but committing the source failed: " + error_text(c.error().error));
        co_return;
      }
    }
    r_.state = MoveState::moved;
  }

  // Without the program's transaction, the carrying is one transaction of
  // its own on each side: COPY reads its scope from settings local to one.
  asio::awaitable<std::expected<Carried, std::string>> carry(pg::Connection& source, pg::Connection& target,
                                                             const HistoryPlan& plan, const Inventory& inventory,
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
    auto carried = co_await carry_history(source, target, plan, r_.username, networks);
    if (carried) {
      auto rewrites = co_await plan_message_id_rewrites(source, target, *carried);
      if (!rewrites) carried = std::unexpected(std::move(rewrites.error()));
      else carried->rewrites = std::move(*rewrites);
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
  std::optional<Carried> carried_;
};

}  // namespace

asio::awaitable<MoveResult> move_user(const Database& source, const Database& target, std::string username,
                                      const MoveOptions& options) {
  MoveResult r;
  r.username = std::move(username);
  r.reverse = options.keep_network.has_value();
  r.transaction = options.transaction;
  Move move(source, target, options, r);
  co_await move.run();
  co_return r;
}

}  // namespace brindle::cli
