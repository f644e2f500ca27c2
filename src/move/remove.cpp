/*
 * Deletes one user from a database inside a single transaction, or on a dry run reads what would
 * go and rolls back. The run connects, begins, checks that the user is there, records its rows and
 * what would be left behind, deletes and commits. Its findings go into a RemoveOutcome owned by
 * the caller, while a shared Abandon carries cancellation in. When the answer to the COMMIT is
 * lost, a new session is asked whether the user is still there.
 */
#include "abandon.hpp"
#include "converge.hpp"
#include "session.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <variant>

namespace brindle::move {
namespace {

class Remove {
 public:
  // The database, the outcome and the sessions are held by reference and must outlive the run.
  Remove(const Database& db, bool dry_run, RemoveOutcome& r, ProgressHandler progress, Sessions& sessions)
      : db_(db), dry_run_(dry_run), r_(r), progress_(std::move(progress)), sessions_(sessions) {}

  Abandon& abandon() noexcept { return abandon_; }

  asio::awaitable<void> run() {
    auto connected = co_await abandon_.unless_requested(connect_session(sessions_, db_));
    if (!connected) co_return cancelled();
    auto& conn = *connected;
    if (!conn) co_return fail(database(std::move(conn.error()), Step::connecting));
    // A cancellation before the COMMIT closes the session: the server rolls back.
    abandon_.connections[0] = &*conn;
    pg::Client& db = *conn;
    if (auto b = co_await begin(db, settings_of(db_)); !b) co_return fail(database(std::move(b.error())));

    auto present = co_await user_present(db, r_.username);
    if (!present) co_return fail(database(std::move(present.error())));
    if (!*present) {
      co_await rollback(db);
      co_return fail(Failure{.kind = FailureKind::user_not_found});
    }
    // Both reads come before the deletion and in its transaction, since afterwards the rows they
    // describe would be gone.
    auto rows = co_await migrate::read_digest(db, {r_.username, std::nullopt, true});
    if (!rows) co_return fail(database(std::move(rows.error())));
    r_.rows = std::move(*rows);
    auto others = co_await migrate::find_left_behind(db, r_.username);
    if (!others) co_return fail(database(std::move(others.error())));
    r_.others = std::move(*others);

    if (dry_run_) {
      co_await rollback(db);
      if (abandon_.requested()) co_return cancelled();
      // On a dry run this means the removal got as far as it could without deleting anything; the
      // caller tells the two apart by the flag it passed.
      r_.removed = true;
      co_return;
    }

    if (auto removed = co_await migrate::remove_user(db, r_.username); !removed) {
      co_await rollback(db);
      Failure failure{.library = removed.error()};
      // A database error is passed on as it came. Of the others, a missing user gets its own kind
      // and whatever remains is reported as a missing network.
      if (const auto* e = std::get_if<migrate::Db>(&removed.error()))
        failure.error = e->error;
      else
        failure.kind = std::holds_alternative<migrate::UserNotFound>(removed.error())
                           ? FailureKind::user_not_found
                           : FailureKind::network_not_found;
      co_return fail(std::move(failure));
    }
    // The last point at which a cancellation is honoured: nothing is committed yet, so rolling
    // back leaves the user as it was.
    if (abandon_.requested()) {
      co_await rollback(db);
      co_return cancelled();
    }
    abandon_.committing = true;
    // From here fail() reports the failure itself even if a cancellation was requested, because
    // the COMMIT may take effect regardless.
    r_.committing = true;
    if (progress_) progress_({.kind = ProgressEvent::Kind::committing});
    // Asked before the COMMIT, while the session still answers: holds_user needs it if the
    // connection is then lost.
    const Committer committer = co_await committer_of(*conn);
    auto c = co_await commit(db);
    if (c) {
      r_.removed = true;
      co_return;
    }
    Failure failed = database(std::move(c.error()), Step::committing_source);
    // When the answer did arrive, the error is the result and no second session is needed.
    if (!answer_lost(*failed.error)) co_return fail(std::move(failed));
    // The COMMIT may have taken effect: ask on a new session, once the old
    // one has ended, before saying anything.
    switch (co_await holds_user(sessions_, db_, r_.username, committer)) {
      // The user being gone counts as success although the COMMIT reported an error. The other
      // cases keep that error and add what was found afterwards.
      case Found::no: r_.removed = true; co_return;
      case Found::yes: failed.afterwards = Afterwards::still_there; break;
      case Found::unreachable: failed.afterwards = Afterwards::unreachable; break;
      case Found::committing: failed.afterwards = Afterwards::still_committing; break;
    }
    fail(std::move(failed));
  }

 private:
  static Failure database(pg::Error e, Step step = Step::statement) {
    return Failure{.step = step, .error = std::move(e)};
  }
  // Before the COMMIT, whatever failed after a cancellation failed because of it.
  void fail(Failure failure) {
    if (abandon_.requested() && !r_.committing) return cancelled();
    r_.failure = std::move(failure);
  }
  void cancelled() {
    r_.cancelled = true;
    // Clears a failure recorded earlier, so that an outcome is never both cancelled and failed.
    r_.failure.reset();
  }

  const Database& db_;
  bool dry_run_;
  RemoveOutcome& r_;
  ProgressHandler progress_;
  Sessions& sessions_;
  Abandon abandon_;
};

}  // namespace

asio::awaitable<RemoveOutcome> remove_user(const Database& db, std::string username, bool dry_run,
                                           ProgressHandler progress, Sessions& sessions) {
  RemoveOutcome r;
  r.username = std::move(username);
  Remove remove(db, dry_run, r, std::move(progress), sessions);
  // The lambda captures nothing and takes its objects as parameters: a coroutine's captures live
  // in the closure, not in its frame. Both objects stay in the outer frame, which waits for the
  // body to end.
  auto body = [](Remove& m, RemoveOutcome& out) -> asio::awaitable<RemoveOutcome> {
    co_await m.run();
    m.abandon().connections = {};  // ended with the run
    co_return std::move(out);
  };
  co_return co_await abandonable(remove.abandon(), body(remove, r));
}

}  // namespace brindle::move
