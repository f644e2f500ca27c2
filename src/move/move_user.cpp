#include "abandon.hpp"
#include "batched_inserts.hpp"
#include "converge.hpp"
#include "gated_client.hpp"
#include "history.hpp"
#include "message_ids.hpp"
#include "migrate/operations.hpp"
#include "move_counts.hpp"
#include "networks_ahead.hpp"
#include "pipeline_mode.hpp"
#include "prefetched_source.hpp"
#include "read_batch.hpp"
#include "same_database.hpp"
#include "schema_check.hpp"
#include "session.hpp"
#include "side_client.hpp"
#include "statement_tables.hpp"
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
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

namespace brindle::move {
namespace {

std::vector<TableMismatch> mismatches(const Digest& source, const Digest& target) {
  std::vector<TableMismatch> out;
  for (std::string_view t : migrate::differing_tables(source, target))
    out.push_back({t, source.rows(t), target.rows(t)});
  return out;
}

// The catalogue's reads of a move, one batch per side: the schema check's,
// the history plan's and (inside the transaction, where the inventory's reads
// go ahead) the foreign keys the rows left behind are counted along; the
// foresight's of the target, which needs nothing of the user. Each side's
// batch is sent on its own, or behind its BEGIN.
struct Catalogue {
  explicit Catalogue(bool tx)
      : tx(tx),
        source(tx),
        target(tx),
        source_schema(add_schema_reads(source)),
        target_schema(add_schema_reads(target)),
        source_history(add_history_reads(source)),
        target_history(add_history_reads(target)),
        target_foresight(add_foresight_read(target)) {}
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  asio::awaitable<void> plan(std::string_view username) {
    if (!tx) co_return;
    keys_read = co_await left_behind_keys_read(username);
    keys_at = source.add(keys_read->op, keys_read->sql, keys_read->params());
  }

  bool tx;
  ReadBatch source, target;
  SchemaReads source_schema, target_schema;
  HistoryReads source_history, target_history;
  std::size_t target_foresight;
  std::optional<PlannedRead> keys_read;
  std::size_t keys_at = 0;
};

// Runs one migration; `r` collects the outcome as it goes. The move is a
// sequence of phases, each of which either goes on or has ended the move
// with its outcome said; what is still open is rolled back by one path.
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
        sessions_(sessions),
        settings_(settings_of(source), settings_of(target)) {}

  Abandon& abandon() noexcept { return abandon_; }

  asio::awaitable<void> run() {
    // Without a transaction nothing can be rolled back: a cancellation lets the move finish.
    if (!options_.transaction) committing();
    // Connecting holds nothing a close could end: it is cancelled instead.
    auto connected = co_await abandon_.unless_requested(connect_pair(sessions_, source_db_, target_db_));
    if (!connected) co_return interrupted();
    auto& pair = *connected;
    if (!pair) co_return fail(on(pair.error(), Step::connecting));
    pg::Connection& source = pair->source.connection;
    pg::Connection& target = pair->target.connection;
    abandon_.connections = {&source, &target};
    if (abandon_.requested()) co_return interrupted();
    BatchedInserts batched(target, target);
    NetworksAhead ahead(batched);
    SideClient s(source), t(ahead);
    if (progress_) t.count_rows(counts_, target, &ahead);
    Transaction source_tx(s), target_tx(t);
    sides_.emplace(
        Sides{s, t, source, target, pair->source, pair->target, source_tx, target_tx, batched, ahead});
    co_await phases();
    co_await settle_reader_opening();
    sides_.reset();
    // Whatever state the move left them in: the Sessions decide what is
    // reused, of those whose check was answered clean.
    abandon_.connections = {};
    if (pair->source.check_pending) source.close();
    if (pair->target.check_pending) target.close();
    co_await sessions_.give_back(source_db_, std::move(source));
    co_await sessions_.give_back(target_db_, std::move(target));
  }

 private:
  // The move's two sessions: its clients (which name their side in errors,
  // and count the target's rows), their connections, their transactions.
  struct Sides {
    SideClient& source;
    SideClient& target;
    pg::Connection& source_connection;
    pg::Connection& target_connection;
    UncheckedSession& source_session;  // whose trust check may be pending
    UncheckedSession& target_session;
    Transaction& source_tx;
    Transaction& target_tx;
    BatchedInserts& target_inserts;  // beneath the target's client
    NetworksAhead& networks_ahead;   // beneath it too, above the inserts
  };

  static Side side_of(std::string_view side) noexcept {
    return side == "source" ? Side::source : Side::target;
  }
  static Failure on(Side side, pg::Error e, Step step = Step::statement) {
    const std::string_view table = failed_table(e);
    return Failure{.step = step, .side = side, .error = std::move(e), .table = table};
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

  asio::awaitable<void> phases() {
    const bool begun = co_await begin();
    if (!begun) co_return;
    const bool read = co_await read_source();
    if (!read) co_return;
    // Both hold the user: an earlier move may have been interrupted after the target's commit.
    auto& present = *target_holds_;
    if (!present) co_return co_await stop(on(Side::target, std::move(present.error())));
    if (*present) co_return co_await finish_interrupted();
    if (abandon_.requested()) co_return co_await stop_cancelled();
    const bool foreseen = co_await foresee_ids();
    if (!foreseen) co_return;
    const bool copied = co_await copy();
    if (!copied) co_return;
    const bool arrived = co_await check_arrival();
    if (!arrived) co_return;
    co_await commit();
  }

  // Both transactions, with their settings; without them, the settings for
  // the sessions, as the library's statements then run outside any. A
  // session's pending trust check goes first, and its answer is read first.
  asio::awaitable<bool> begin() {
    using namespace asio::experimental::awaitable_operators;
    if (!options_.transaction) {
      auto checks = co_await (check_now(sides_->source_session) && check_now(sides_->target_session));
      std::optional<Failure> failure;
      if (auto& s = std::get<0>(checks))
        failure = on(Side::source, std::move(*s), Step::connecting);
      else if (auto& t = std::get<1>(checks))
        failure = on(Side::target, std::move(*t), Step::connecting);
      if (!failure) {
        auto set = co_await (set_for_session(sides_->source, settings_.first) &&
                             set_for_session(sides_->target, settings_.second));
        if (auto& s = std::get<0>(set); !s)
          failure = on(Side::source, std::move(s.error()));
        else if (auto& t = std::get<1>(set); !t)
          failure = on(Side::target, std::move(t.error()));
      }
      if (failure) fail(std::move(*failure));
      co_return !failure;
    }
    // With both BEGINs: the first lock of the same-database check (the same
    // key on each side), the export of the source's snapshot for the second
    // source session, and the target's transaction id for its COMMIT.
    lock_probe_.emplace();
    std::vector<pg::Statement> source_then = {lock_probe_->statement(), export_snapshot_statement()};
    std::vector<pg::Statement> target_then = {lock_probe_->statement()};
    if (auto id = committer_statement(sides_->target_connection)) target_then.push_back(*id);
    const std::size_t source_own = source_then.size(), target_own = target_then.size();
    // A session checked before (one reused from an earlier move) has no
    // check ahead of its BEGIN: its catalogue's reads go behind it, in the
    // same round trip. Behind a check only what names pg_catalog alone may
    // go; the catalogue's reads (soju's "Config" among them) wait for its
    // answer.
    Catalogue& catalogue = catalogue_.emplace(true);
    co_await catalogue.plan(r_.username);
    const bool source_checked = !sides_->source_session.check_pending;
    const bool target_checked = !sides_->target_session.check_pending;
    if (source_checked) catalogue.source.append_to(source_then);
    if (target_checked) catalogue.target.append_to(target_then);
    const std::array<pg::Statement, 1> check = {trust_check_statement()};
    Alongside source_with{.then = source_then}, target_with{.then = target_then};
    if (!source_checked) source_with.ahead = check;
    if (!target_checked) target_with.ahead = check;
    auto both = co_await send_begins(sides_->source, sides_->target, settings_.first, settings_.second,
                                     source_with, target_with);
    Begun& s = both.first;
    Begun& t = both.second;
    if (source_checked && s.then) catalogue.source.take_answers(*s.then, source_own);
    if (target_checked && t.then) catalogue.target.take_answers(*t.then, target_own);
    // A session its check refused is used for nothing more; a BEGIN that failed is said after that.
    std::optional<Failure> failure = refused_session(s, t);
    if (!failure && !s.then) failure = on(Side::source, std::move(s.then.error()));
    if (!failure && !t.then) failure = on(Side::target, std::move(t.then.error()));
    if (failure) {
      if (t.then) co_await rollback(sides_->target);
      if (s.then) co_await rollback(sides_->source);
      if (abandon_.requested())
        interrupted();
      else
        fail(std::move(*failure));
      co_return false;
    }
    Answers& source_answers = *s.then;
    Answers& target_answers = *t.then;
    if (!source_answers.empty()) lock_probe_->answered(std::move(source_answers.front()));
    if (source_answers.size() > 1) exported_.emplace(exported_import(source_answers[1]));
    if (!target_answers.empty()) lock_probe_->target_answered(std::move(target_answers.front()));
    target_committer_ =
        committer_from(sides_->target_connection, target_answers.size() > 1 ? &target_answers[1] : nullptr);
    sides_->source_tx.begun();
    sides_->target_tx.begun();
    // A lock that failed is said by the same-database check; an export that
    // failed alone has failed the source's transaction, and is said here.
    if (lock_probe_->answer() && (!exported_ || !*exported_)) {
      pg::Error e = exported_ ? std::move(exported_->error())
                              : pg::Error(pg::ErrorKind::usage, "the snapshot's export got no answer");
      co_return co_await stopped(on(Side::source, std::move(e)));
    }
    co_return true;
  }

  // The refusal of the first session whose check was sent with its BEGIN
  // and not answered clean, as if it had come when it connected; a clean
  // answer leaves the session checked.
  std::optional<Failure> refused_session(Begun& s, Begun& t) {
    for (auto [begun, session, side] : {std::tuple{&s, &sides_->source_session, Side::source},
                                        std::tuple{&t, &sides_->target_session, Side::target}}) {
      if (!session->check_pending) continue;
      if (auto refused = trust_verdict(begun->ahead.front()))
        return on(side, std::move(*refused), Step::connecting);
      session->check_pending = false;
    }
    return std::nullopt;
  }

  // What the source holds and what the move would carry, read in one
  // snapshot, and what refuses the move before anything is written.
  asio::awaitable<bool> read_source() {
    phase(ProgressEvent::Phase::reading);
    SideClient& source = sides_->source;
    SideClient& target = sides_->target;
    // One database named twice would find the user "in both, equal" and
    // delete it as the end of an interrupted move.
    const LockProbe* sent = lock_probe_ ? &*lock_probe_ : nullptr;
    auto same = co_await same_database(source, target, options_.transaction ? nullptr : &settings_, sent);
    if (!same) co_return co_await stopped(on(same.error()));
    if (*same) co_return co_await stopped(refusal(FailureKind::same_database));
    const bool tx = options_.transaction;
    // The catalogue's reads, one batch per side, both sides at once, unless
    // they went with the BEGIN.
    if (!catalogue_) {
      catalogue_.emplace(tx);
      co_await catalogue_->plan(r_.username);
    }
    Catalogue& catalogue = *catalogue_;
    using namespace asio::experimental::awaitable_operators;
    co_await (catalogue.source.send(source) && catalogue.target.send(target));
    ReadBatch& source_reads = catalogue.source;
    ReadBatch& target_reads = catalogue.target;
    const SchemaReads& source_schema = catalogue.source_schema;
    const SchemaReads& target_schema = catalogue.target_schema;
    const HistoryReads& source_history = catalogue.source_history;
    const HistoryReads& target_history = catalogue.target_history;
    const std::size_t target_foresight = catalogue.target_foresight;
    std::optional<PlannedRead>& keys_read = catalogue.keys_read;
    const std::size_t keys_at = catalogue.keys_at;
    // A schema that does not fit is refused before anything reads the user.
    auto schema =
        schema_check_of(source_reads, source_schema, &target_reads, target_schema, options_.history);
    if (!schema) co_return co_await stopped(on(schema.error()));
    if (schema->refuses()) co_return co_await stopped(schema_failure(std::move(*schema)));
    auto history =
        history_plan_of(source_reads, source_history, target_reads, target_history, !options_.history);
    if (!history) co_return co_await stopped(on(history.error()));
    // Failed, it has failed the target's transaction: said now.
    if (auto& f = target_reads.answer(target_foresight); !f)
      co_return co_await stopped(on(Side::target, std::move(f.error())));
    std::optional<AnsweredRead> keys;
    if (keys_read) {
      auto& answer = source_reads.answer(keys_at);
      if (!answer) co_return co_await stopped(on(Side::source, std::move(answer.error())));
      keys.emplace(AnsweredRead{std::move(*keys_read), std::move(answer)});
    }

    std::optional<std::string_view> keep;
    if (options_.keep_network) keep = *options_.keep_network;
    // Inside the transaction the inventory's first reads go to the source
    // together, with the counts of the rows left behind. Counted only: the
    // rows to compare are digested before or while the target is written.
    const migrate::DigestForm counted{.counted = true};
    // The tables the history carries are counted with it, not among the rows left behind.
    const std::vector<std::string_view> carried = history->table_names();
    // Without a network kept, the carried tables' counts, the user's carried
    // values and the stored message ids (read below) are known as well, and
    // go in the same batch. Meanwhile the target says whether it holds the
    // user already.
    ReadBatch stored_reads(tx);
    std::optional<std::size_t> stored_at;
    if (!options_.keep_network)
      stored_at = add_stored_ids_read(stored_reads, {r_.username, std::nullopt, false});
    std::optional<PrefetchedSource> ahead;
    if (tx) {
      auto plan = co_await inventory_reads(r_.username, counted, keys ? &*keys : nullptr, carried);
      if (!options_.keep_network) {
        auto reads = co_await carried_reads(*history, stored_reads);
        plan.insert(plan.end(), std::make_move_iterator(reads.begin()), std::make_move_iterator(reads.end()));
      }
      // And the library's first reads, which need only the username: its
      // migration starts from their answers while the rest is read ahead.
      auto start = library_start_reads(r_.username);
      plan.insert(plan.end(), std::make_move_iterator(start.begin()), std::make_move_iterator(start.end()));
      ahead.emplace(source, std::move(plan));
      if (keys) ahead->answered(std::move(*keys));
    }
    pg::Client& inventory_source = ahead ? static_cast<pg::Client&>(*ahead) : source;
    auto read_first =
        co_await (migrate::read_inventory(inventory_source, r_.username, keep, counted, carried) &&
                  user_present(target, r_.username));
    auto& inv = std::get<0>(read_first);
    target_holds_.emplace(std::move(std::get<1>(read_first)));
    if (!inv) {
      if (std::holds_alternative<migrate::UserNotFound>(inv.error())) {
        // Only the target holds the user: an earlier run moved it.
        auto& present = *target_holds_;
        if (!present) co_return co_await stopped(on(Side::target, std::move(present.error())));
        if (*present) {
          co_await roll_back_open();
          r_.state = MoveState::already_moved;
          co_return false;
        }
      }
      co_return co_await stopped(from_library(inv.error(), Side::source, Step::statement));
    }
    r_.inventory = std::move(*inv);
    Inventory& inventory = *r_.inventory;

    // What is carried around the library's tables, counted and digested
    // from the same snapshot; carried tables are not left behind. The
    // carried tables' counts, the user's carried values and the stored
    // message ids for the foresight in one round trip, read ahead with the
    // inventory when they were known before it.
    if (!stored_at) stored_at = add_stored_ids_read(stored_reads, foresight_scope(inventory));
    pg::Client& carried_source = ahead ? static_cast<pg::Client&>(*ahead) : source;
    auto read = co_await add_history(carried_source, *history, inventory, &*history, true, &stored_reads);
    if (ahead)
      for (const PlannedRead& start : library_start_reads(r_.username))
        if (auto answered = ahead->unasked(start); answered && answered->answer)
          library_start_.push_back(std::move(*answered));
    ahead.reset();
    if (!read) co_return co_await stopped(on(Side::source, std::move(read.error())));
    if (auto& stored = stored_reads.answer(*stored_at); !stored)
      co_return co_await stopped(on(Side::source, std::move(stored.error())));
    foresight_.emplace(std::move(stored_reads.answer(*stored_at)),
                       std::move(target_reads.answer(target_foresight)));
    // A table not carried shows among the rows left behind; a column is said here.
    for (const auto& m : history->not_carried)
      if (!m.column.empty()) r_.not_carried.push_back(m.table + "." + m.column + " (" + m.why + ")");
    r_.filled_by_default = history->filled;
    history_.emplace(std::move(*history));
    counts_.planned(inventory.moves);
    // With rows to carry, inside the transaction, the second source session
    // is connected from now on, beside what is left before the copy.
    if (options_.transaction && carries_rows(*history_, inventory.moves))
      reader_opening_.emplace(co_await asio::this_coro::executor, sessions_, source_db_, abandon_,
                              reader_slot);

    if (migrate::total_rows(inventory.left_behind) > 0 && !options_.allow_left_behind)
      co_return co_await stopped(refusal(FailureKind::left_behind));
    co_return true;
  }

  // What add_history sends when no network is kept, with `beside` in its
  // batch: it needs nothing of the inventory but the username.
  asio::awaitable<std::vector<PlannedRead>> carried_reads(const HistoryPlan& plan, ReadBatch& beside) {
    co_return co_await first_reads([&](pg::Client& recorder) -> asio::awaitable<void> {
      Inventory unread;
      unread.username = r_.username;
      HistoryPlan values = plan;
      [[maybe_unused]] auto e = co_await add_history(recorder, values, unread, &values, true, &beside);
    });
  }

  // Message ids the rewrite would not keep refuse the move before it writes.
  asio::awaitable<bool> foresee_ids() {
    auto unkept = foresee_message_ids(foresight_->first, foresight_->second, *r_.inventory, *history_);
    if (!unkept) co_return co_await stopped(on(unkept.error()));
    if (!unkept->empty()) co_return co_await stopped(unkept_ids(std::move(*unkept)));
    co_return true;
  }
  static Failure unkept_ids(std::vector<std::string> ids) {
    return Failure{.kind = FailureKind::message_ids, .side = Side::target, .unkept_ids = std::move(ids)};
  }

  // The library's migration, with the history carried before its deletion
  // of the user from the source.
  asio::awaitable<bool> copy() {
    SideClient& source = sides_->source;
    SideClient& target = sides_->target;
    pg::Connection& source_connection = sides_->source_connection;
    pg::Connection& target_connection = sides_->target_connection;
    const HistoryPlan& history = *history_;
    const Inventory& inventory = *r_.inventory;
    const bool tx = options_.transaction;
    // Inside the transaction the library's writes are pipelined: a failure
    // surfaces at the next statement that waits, or when the pipelines end,
    // and the rollback undoes everything sent after it as well.
    const bool piped = tx && options_.pipeline;
    // Tables counted empty in the transaction's snapshot are not copied; with
    // none to copy, the history's rest (the user's values, the ids) goes
    // through the pipelines and no second session is opened.
    const bool copies = tx && carries_rows(history, inventory.moves);
    phase(ProgressEvent::Phase::copying);
    // Inside the transaction the history is read on a second source session
    // on the same snapshot, so that carrying it overlaps the library's
    // deletion of the user from the source; without one, on the first. Its
    // snapshot was exported with the source's BEGIN; a cancellation closes
    // it with the others.
    std::optional<pg::Connection> reader;
    struct Unwatched {
      Abandon& a;
      ~Unwatched() { a.connections[reader_slot] = nullptr; }
    } unwatched{abandon_};
    // Connected since the rows to carry were counted, the second session is
    // taken and its snapshot imported while the library writes the target;
    // it only copies.
    const bool opening = copies && reader_opening_.has_value();
    // The library's tables first, as its migration copies them. Inside the
    // transaction its source reads all see one snapshot and the source
    // session writes nothing before the deletion, so they are read ahead in
    // one batch, alone, while the library starts from its first reads (read
    // with the inventory) and writes the user and its networks. Then the
    // source's digest is read on the first session while the library writes
    // the target: what the library still asks of the source waits behind
    // them (the gate), and so does the deletion, which comes after both.
    // Without a transaction each read sees the moment the library sends it,
    // and goes to the server then; the source is digested before anything
    // is written.
    std::optional<GatedClient> gate;
    std::optional<PrefetchedSource> prefetched;
    bool plan_read = false;
    if (tx) {
      gate.emplace(source, co_await asio::this_coro::executor);
      prefetched.emplace(*gate, library_reads(r_.username, inventory));
      for (AnsweredRead& start : library_start_) prefetched->answered(std::move(start));
      library_start_.clear();
      prefetched->read_beside(source, co_await asio::this_coro::executor);
    } else {
      const bool digested = co_await digest_source(source);
      if (!digested) co_return false;
    }
    // The target's pipeline now, the source's once its digest is read.
    // Inside the target's, runs of one table's inserts are sent as one
    // statement each.
    if (piped) {
      if (auto b = begin_pipeline_of(target_connection, "target"); !b)
        co_return co_await stopped(on(b.error()));
    }
    // So are all the networks' inserts, together, when the library sends the
    // first (a move that keeps one network sends only that one).
    BatchedInserts& batched = sides_->target_inserts;
    NetworksAhead& ahead = sides_->networks_ahead;
    pg::Client& reads = ahead.reads(prefetched ? static_cast<pg::Client&>(*prefetched) : source);
    auto library = [&]() -> asio::awaitable<std::expected<void, migrate::MigrateError>> {
      batched.gather(piped);
      ahead.send_ahead(piped && !options_.keep_network);
      std::expected<void, migrate::MigrateError> done;
      if (options_.keep_network)
        done = co_await migrate::copy_user_keeping(reads, target, r_.username, *options_.keep_network);
      else
        done = co_await migrate::copy_user(reads, target, r_.username);
      batched.gather(false);
      ahead.send_ahead(false);
      if (!done) {
        batched.discard();
        co_return done;
      }
      // The library's last rows, before anything else reaches the target.
      std::expected<void, pg::Error> sent = co_await batched.send_gathered();
      if (!sent) {
        target.met(sent.error());
        co_return std::unexpected(migrate::Db{sent.error()});
      }
      co_return done;
    };
    std::expected<void, migrate::MigrateError> moved;
    std::optional<Failure> carry_failed;
    std::optional<Failure> source_ended;  // the source's pipeline, ended with the deletion
    std::optional<pg::Error> digest_failed;
    // Kept aside until everything beside the digest has ended: the copy
    // reads the inventory meanwhile.
    std::optional<Digest> digested;
    std::optional<Failure> pipeline_failed;  // the source's, begun after its digest
    bool cancelled = false;                  // while the second session was being taken
    // After a failed read of the plan the source's transaction has failed:
    // the library meets that failure itself, and nothing is digested. With
    // nothing to copy the deletion goes in the source's pipeline, begun
    // once the digest is read.
    auto digest_beside = [&]() -> asio::awaitable<void> {
      if (!tx) co_return;
      struct Reopen {
        GatedClient& g;
        ~Reopen() { g.open(); }
      } reopen{*gate};
      plan_read = co_await prefetched->read_ahead_now();
      if (!plan_read) co_return;
      auto compared = co_await source_copy(source, inventory, &history);
      if (!compared) {
        digest_failed = std::move(compared.error());
        co_return;
      }
      digested = std::move(*compared);
      if (piped && !copies) {
        if (auto b = begin_pipeline_of(source_connection, "source"); !b) pipeline_failed = on(b.error());
      }
    };
    // Whether the source's digest was read, once nothing else uses the
    // first session.
    auto after_digest = [&]() -> asio::awaitable<bool> {
      if (gate) co_await gate->opened();
      co_return !digest_failed;
    };
    auto second = [&]() -> asio::awaitable<void> {
      if (!opening) co_return;
      reader = co_await reader_opening_->take();
      reader_opening_.reset();
      if (reader) abandon_.connections[reader_slot] = &*reader;
      if (abandon_.requested()) {
        cancelled = true;
        co_return;
      }
      if (reader && exported_ && *exported_) {
        const bool imported = co_await import_snapshot(*reader, **exported_, source_db_);
        if (abandon_.requested()) {
          cancelled = true;
          co_return;
        }
        if (!imported) close_reader(reader);
      } else {
        close_reader(reader);
      }
    };
    // The history read on `from` carried into the target: what it carried
    // kept, or why it failed.
    auto carry_from = [&](pg::Connection& from) -> asio::awaitable<void> {
      auto carried = co_await carry(from, target_connection, history, inventory, tx);
      if (carried)
        carried_ = std::move(*carried);
      else
        carry_failed = std::move(carried.error());
    };
    // With a large history inside the transaction, its messages leave the
    // source in one pass before the library deletes the user (delete_messages).
    const bool messages_first = tx && deletes_messages_first(history, inventory.everything);
    auto remove = [&]() -> asio::awaitable<std::expected<void, migrate::MigrateError>> {
      if (messages_first) {
        if (auto gone = co_await delete_messages(source, r_.username); !gone)
          co_return std::unexpected(migrate::Db{std::move(gone.error())});
      }
      co_return co_await migrate::remove_user(source, r_.username);
    };
    // Then the history, before the user's deletion from the source, whose
    // cascade takes the history with it. COPY runs outside the pipelines,
    // which are ended (waiting for the library's queued writes). Read on the
    // second session, it is carried alongside the deletion, and the
    // pipelines stay ended; otherwise it is carried first and they are begun
    // again. The deletion, and a copy on the first session, wait for the
    // source's digest; a copy on the second does not.
    auto transfer = [&]() -> asio::awaitable<void> {
      {
        using namespace asio::experimental::awaitable_operators;
        moved = co_await (library() && second());
      }
      if (cancelled) co_return;
      // What it still holds is not needed, once its plan has been read.
      if (prefetched) co_await prefetched->settled();
      prefetched.reset();
      // Only the target's: the source's is begun after its digest, and only
      // with nothing to copy (the digest's own batches may be in flight).
      if (moved && piped && copies) {
        if (auto ended = co_await end_pipeline_of(target_connection, "target"); !ended)
          carry_failed = on(ended.error());
        else
          counts_.answered();
      }
      if (moved && !carry_failed && reader) {
        auto deletion = [&]() -> asio::awaitable<std::expected<void, migrate::MigrateError>> {
          const bool read = co_await after_digest();
          // Without the digest, the copy need not go on: closing the reader ends it.
          if (!read) {
            if (reader) reader->close();
            co_return std::expected<void, migrate::MigrateError>{};
          }
          auto removed = co_await remove();
          // A failed deletion need not wait for the history either.
          if (!removed && reader) reader->close();
          co_return removed;
        };
        auto carrier = [&]() -> asio::awaitable<void> {
          co_await carry_from(*reader);
          co_await give_back_reader(reader);
        };
        using namespace asio::experimental::awaitable_operators;
        moved = co_await (deletion() && carrier());
        // A failed deletion is what stopped the move, whatever the history's copy said.
        if (!moved) carry_failed.reset();
      } else if (moved && !carry_failed && tx && !copies) {
        // Nothing to copy: the history's rest is written to the target alone
        // and reads nothing of the source, so the deletion goes alongside.
        // Queued in the source's pipeline it would wait for the pipelines'
        // end: the source's pipeline ends with it.
        auto deletion = [&]() -> asio::awaitable<std::expected<void, migrate::MigrateError>> {
          const bool read = co_await after_digest();
          if (!read) co_return std::expected<void, migrate::MigrateError>{};
          auto removed = co_await remove();
          if (removed && source_connection.in_pipeline()) {
            if (auto ended = co_await source_connection.end_pipeline(); !ended)
              source_ended = on(Side::source, std::move(ended.error()), Step::writing);
          }
          co_return removed;
        };
        using namespace asio::experimental::awaitable_operators;
        moved = co_await (deletion() && carry_from(source_connection));
      } else if (moved && !carry_failed) {
        const bool read = co_await after_digest();
        if (!read) co_return;
        co_await carry_from(source_connection);
        if (!carry_failed && piped && copies) {
          if (auto b = begin_pipelines(source_connection, target_connection); !b)
            carry_failed = on(b.error());
        }
        if (!carry_failed) moved = co_await remove();
      }
    };
    // Closed before either starts: nothing of the library's reaches the
    // first session while the plan and the digest are read there.
    if (tx) gate->close();
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (digest_beside() && transfer());
    }
    if (cancelled) {
      close_reader(reader);
      if (piped) [[maybe_unused]]
        auto ended = co_await end_pipelines(source_connection, target_connection);
      co_return co_await stopped_cancelled();
    }
    // A failed digest failed the source's transaction: what the library met
    // on the source after it followed from it.
    if (digest_failed && (moved || failed_on_source(moved.error()))) {
      moved = std::expected<void, migrate::MigrateError>{};
      source_ended.reset();
      carry_failed = on(Side::source, std::move(*digest_failed));
    } else if (moved && !carry_failed && pipeline_failed) {
      carry_failed = std::move(pipeline_failed);
    }
    if (digested) r_.inventory->moves = std::move(*digested);
    close_reader(reader);  // also when the library never reached its deletion
    // Unless the carrying ended them and failed before beginning them again:
    // it then says what failed.
    if (piped && (source_connection.in_pipeline() || target_connection.in_pipeline())) {
      // A failure the pipelines kept is the one that stopped the library too;
      // reported from here, it names its database.
      auto ended = co_await end_pipelines(source_connection, target_connection);
      if (!ended) {
        if (abandon_.requested()) co_return co_await stopped_cancelled();
        co_await stop_after_write(on(ended.error(), Step::writing));
        co_return false;
      }
      if (!source_ended) counts_.answered();
    }
    if (source_ended) {
      if (abandon_.requested()) co_return co_await stopped_cancelled();
      co_await stop_after_write(std::move(*source_ended));
      co_return false;
    }
    // What stopped the move: the library's failure, or carrying the history;
    // a history carried alongside can fail a move the library finished.
    if (moved && !carry_failed) co_return true;
    if (tx && abandon_.requested()) co_return co_await stopped_cancelled();
    r_.failure = carry_failed ? *carry_failed : library_failure(moved.error());
    if (tx) {
      co_await roll_back_open();
      r_.state = MoveState::rolled_back;
    } else {
      // Nothing is undone: report what the target now keeps.
      r_.state = MoveState::left_in_target;
      if (auto kept = co_await target_copy(target, inventory, history_ ? &*history_ : nullptr))
        r_.left_in_target = std::move(*kept);
    }
    co_return false;
  }

  // What arrived: the message ids rewritten to name the moved networks and
  // messages, then the target's copy compared with the source's (what will
  // be committed), and the user gone from the source.
  asio::awaitable<bool> check_arrival() {
    phase(ProgressEvent::Phase::verifying);
    SideClient& target = sides_->target;
    const Inventory& inventory = *r_.inventory;
    const bool tx = options_.transaction;
    if (carried_) {
      auto rewritten = co_await rewrite_message_ids(target, carried_->rewrites);
      if (!rewritten) {
        // Without a transaction the library has deleted the user from the source by now.
        co_return co_await failed_after_write(
            on(Side::target, std::move(rewritten.error()), Step::rewriting_ids), MoveState::moved);
      }
      r_.rewritten_ids = *rewritten;
    }

    // The target's copy and the source's side at once: the user gone from
    // it, and (in a transaction) its id for the commit.
    using namespace asio::experimental::awaitable_operators;
    auto checked = co_await (target_side(target, inventory) && source_side());
    auto& problem = std::get<1>(checked);
    if (options_.verify) {
      auto& arrived = std::get<0>(checked);
      if (!arrived) {
        if (tx && abandon_.requested()) co_return co_await stopped_cancelled();
        co_return co_await failed_after_write(on(Side::target, std::move(arrived.error()), Step::verifying),
                                              MoveState::moved);
      }
      r_.mismatches = mismatches(inventory.moves, *arrived);
      if (!r_.mismatches.empty())
        co_return co_await failed_after_write(refusal(FailureKind::differs), MoveState::moved_differing);
      r_.verified = true;
    }

    if (problem) co_return co_await failed_after_write(std::move(*problem), MoveState::in_both);
    co_return true;
  }

  // What the target holds of the move, when verifying. In the move's
  // transaction, what its id columns store is known: read after the
  // library's writes, then rewritten by the move alone.
  asio::awaitable<std::expected<Digest, pg::Error>> target_side(SideClient& target,
                                                                const Inventory& inventory) {
    if (!options_.verify) co_return Digest{};
    const StoredIds* known = options_.transaction && carried_ ? &carried_->ids_after : nullptr;
    co_return co_await target_copy(target, inventory, &*history_, known);
  }

  // The user gone from the source; in a transaction, with its id for the
  // commit in the same round trip.
  asio::awaitable<std::optional<Failure>> source_side() {
    co_return co_await deletion_problem(sides_->source, options_.transaction ? &source_committer_ : nullptr);
  }

  // Target first, then source, finding out what a COMMIT without an answer did.
  asio::awaitable<void> commit() {
    if (!options_.transaction) {
      r_.state = MoveState::moved;
      co_return;
    }
    if (abandon_.requested()) co_return co_await stop_cancelled();
    committing();
    phase(ProgressEvent::Phase::committing);
    // The target's transaction id was taken with its BEGIN, the source's with
    // the check of its deletion.
    const Committers committers{source_committer_.value_or(Committer{}),
                                target_committer_.value_or(Committer{})};
    co_await commit_and_establish(sides_->source_tx, sides_->target_tx, sessions_, source_db_, target_db_,
                                  committers, *r_.inventory, &*history_, r_);
  }

  // Both hold the user. When the target's copy is the source's, an earlier
  // run was interrupted after the target's commit: delete the user from the
  // source. Otherwise refuse, changing nothing.
  asio::awaitable<void> finish_interrupted() {
    SideClient& source = sides_->source;
    SideClient& target = sides_->target;
    const Inventory& inventory = *r_.inventory;
    const bool digested = co_await digest_source(source);
    if (!digested) co_return;
    auto copy = co_await target_copy(target, inventory, &*history_);
    if (!copy) {
      co_await roll_back_open();
      co_return fail(on(Side::target, std::move(copy.error())));
    }
    r_.mismatches = mismatches(inventory.moves, *copy);
    if (!r_.mismatches.empty()) {
      co_await roll_back_open();
      r_.state = MoveState::in_both_differing;
      co_return fail_keeping_state(refusal(FailureKind::target_differs));
    }
    co_await sides_->target_tx.rollback();  // nothing was written there
    if (abandon_.requested()) {
      co_await roll_back_open();
      co_return interrupted();
    }
    auto removed = co_await migrate::remove_user(source, r_.username);
    if (!removed) {
      co_await roll_back_open();
      if (abandon_.requested()) co_return interrupted();
      r_.state = MoveState::in_both;
      Failure failure = library_failure(removed.error());
      failure.finishing = true;
      co_return fail_keeping_state(std::move(failure));
    }
    std::optional<Committer> committed_by;
    if (auto problem =
            co_await deletion_problem(source, sides_->source_tx.open() ? &committed_by : nullptr)) {
      co_await roll_back_open();
      r_.state = MoveState::in_both;
      problem->finishing = true;
      co_return fail_keeping_state(std::move(*problem));
    }
    if (sides_->source_tx.open()) {
      committing();
      phase(ProgressEvent::Phase::committing);
      const Committer committer = committed_by.value_or(Committer{});
      if (auto c = co_await sides_->source_tx.commit(); !c) {
        const bool took_effect =
            co_await source_commit_took_effect(c.error(), true, sessions_, source_db_, committer, r_);
        if (!took_effect) co_return;
      }
    }
    r_.verified = true;
    r_.state = MoveState::finished;
  }

  // Reads on `client` (the source's snapshot) what the target's copy is
  // compared with; false once that failed and the move has stopped.
  asio::awaitable<bool> digest_source(pg::Client& client) {
    auto compared = co_await source_copy(client, *r_.inventory, &*history_);
    if (!compared) co_return co_await stopped(on(Side::source, std::move(compared.error())));
    r_.inventory->moves = std::move(*compared);
    co_return true;
  }

  // Empty when the user is gone from the source after its deletion. The
  // library does not look at what the deletion affected: a rule or trigger on
  // the source's "User" can keep the row, which would leave the user in both
  // databases behind a reported success. With `committer`, inside the
  // source's transaction, its id for the commit is read in the same round
  // trip, and set only when the user is gone.
  asio::awaitable<std::optional<Failure>> deletion_problem(SideClient& source,
                                                           std::optional<Committer>* committer = nullptr) {
    std::expected<bool, pg::Error> still_there;
    if (committer != nullptr)
      still_there = co_await user_present(source, r_.username, sides_->source_connection, *committer);
    else
      still_there = co_await user_present(source, r_.username);
    if (!still_there) co_return on(Side::source, std::move(still_there.error()), Step::checking_deletion);
    if (*still_there) co_return Failure{.kind = FailureKind::user_kept, .side = Side::source};
    co_return std::nullopt;
  }

  // Whether a statement the library sent to the source met `e`.
  bool failed_on_source(const migrate::MigrateError& e) const {
    const auto* db = std::get_if<migrate::Db>(&e);
    return db != nullptr && sides_->source.raised(db->error);
  }

  // A library error, naming the side whose statement failed when it can be told.
  Failure library_failure(const migrate::MigrateError& e) const {
    const auto* db = std::get_if<migrate::Db>(&e);
    if (db == nullptr) return from_library(e, Side::none, Step::writing);
    const Side side = sides_->source.raised(db->error)   ? Side::source
                      : sides_->target.raised(db->error) ? Side::target
                                                         : Side::none;
    Failure failure = on(side, db->error, Step::writing);
    // The client whose statement met the error knows that statement, also one that failed at once.
    if (side != Side::none)
      failure.table = (side == Side::source ? sides_->source : sides_->target).failed_table();
    return failure;
  }

  // The one cleanup path: what is still open is rolled back, target first.
  asio::awaitable<void> roll_back_open() {
    co_await sides_->target_tx.rollback();
    co_await sides_->source_tx.rollback();
  }

  // Before the library runs nothing has been written: stopping is a rollback,
  // and after a cancellation whatever failed failed because of it.
  asio::awaitable<void> stop(Failure failure) {
    co_await roll_back_open();
    if (abandon_.requested()) co_return interrupted();
    fail(std::move(failure));
  }
  asio::awaitable<bool> stopped(Failure failure) {
    co_await stop(std::move(failure));
    co_return false;
  }
  asio::awaitable<void> stop_cancelled() {
    co_await roll_back_open();
    interrupted();
  }
  asio::awaitable<bool> stopped_cancelled() {
    co_await stop_cancelled();
    co_return false;
  }

  // After the library wrote: rolled back; without a transaction nothing can
  // be, and `state` says what was left.
  asio::awaitable<void> stop_after_write(Failure failure) {
    co_await roll_back_open();
    r_.state = MoveState::rolled_back;
    fail_keeping_state(std::move(failure));
  }
  asio::awaitable<bool> failed_after_write(Failure failure, MoveState without_transaction) {
    if (!options_.transaction) {
      r_.state = without_transaction;
      fail_keeping_state(std::move(failure));
      co_return false;
    }
    co_await stop_after_write(std::move(failure));
    co_return false;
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

  void phase(ProgressEvent::Phase p) {
    if (progress_) progress_({.kind = ProgressEvent::Kind::phase, .phase = p});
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
      if (auto b = co_await begin_both(source, target, settings_.first, settings_.second); !b)
        co_return std::unexpected(on(b.error()));
    }
    if (!plan.tables.empty()) phase(ProgressEvent::Phase::history);
    RowsStreamed streamed = [this](std::string_view table, std::uint64_t rows) {
      counts_.streamed(table, rows);
    };
    const Digest* counted = in_transaction ? &inventory.moves : nullptr;
    // With nothing to copy, the target's two reads (the user's new ids, the
    // ids its copies store) need nothing of each other and no write comes
    // between them: they go together, after the library's queued writes.
    std::optional<PrefetchedSource> ahead;
    if (in_transaction && !carries_rows(plan, inventory.moves)) {
      auto reads = co_await first_reads([&](pg::Client& r) -> asio::awaitable<void> {
        [[maybe_unused]] auto ids = co_await read_target_ids(r, r_.username);
        [[maybe_unused]] auto stored = co_await plan_message_id_rewrites(r, r, Carried{}, r_.username);
      });
      ahead.emplace(target, std::move(reads));
    }
    pg::Client& target_reads = ahead ? static_cast<pg::Client&>(*ahead) : target;
    auto carried =
        co_await carry_history(source, target, plan, r_.username, networks, counted, streamed, &target_reads);
    std::vector<std::string> unkept;  // a network's id taken since the foresight
    if (carried) {
      auto rewrites = co_await plan_message_id_rewrites(source, target_reads, *carried, r_.username);
      if (!rewrites)
        carried = std::unexpected(std::move(rewrites.error()));
      else if (!rewrites->unkept.empty())
        unkept = std::move(rewrites->unkept);
      else {
        carried->rewrites = std::move(rewrites->rewrites);
        carried->ids_after = std::move(rewrites->after);
      }
    }
    if (!carried || !unkept.empty()) {
      if (!in_transaction) co_await rollback_both(source, target);
      if (!carried) co_return std::unexpected(on(carried.error(), Step::carrying_history));
      co_return std::unexpected(unkept_ids(std::move(unkept)));
    }
    if (!in_transaction) {
      if (auto c = co_await commit_target_then_source(source, target); !c)
        co_return std::unexpected(on(c.error(), Step::committing_history));
    }
    co_return std::move(*carried);
  }

  // Where the second source session goes in abandon_.connections.
  static constexpr std::size_t reader_slot = 2;

  // The second session's connecting, when it was started and not taken:
  // stopped, and what it had given back.
  asio::awaitable<void> settle_reader_opening() {
    if (!reader_opening_) co_return;
    co_await reader_opening_->give_back();
    reader_opening_.reset();
  }

  void close_reader(std::optional<pg::Connection>& reader) noexcept {
    abandon_.connections[reader_slot] = nullptr;
    reader.reset();
  }

  // Done with: handed to the Sessions, which end its read-only transaction
  // if they keep it; closed otherwise, which ends it too.
  asio::awaitable<void> give_back_reader(std::optional<pg::Connection>& reader) {
    abandon_.connections[reader_slot] = nullptr;
    if (!reader) co_return;
    pg::Connection done = std::move(*reader);
    reader.reset();
    co_await sessions_.give_back(source_db_, std::move(done));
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
  const std::pair<Settings, Settings> settings_;  // source's, target's
  Abandon abandon_;
  std::optional<Sides> sides_;          // while connected
  std::optional<HistoryPlan> history_;  // once planned, for the digests of the target's copy
  std::optional<Carried> carried_;
  // The foresight's answers (the source's stored ids, the target's reads),
  // read with the inventory's rest and the catalogue's.
  std::optional<std::pair<std::expected<pg::Result, pg::Error>, std::expected<pg::Result, pg::Error>>>
      foresight_;
  std::optional<ReaderOpening> reader_opening_;                 // the second source session, while connecting
  std::optional<std::expected<bool, pg::Error>> target_holds_;  // read with the inventory
  std::optional<Committer> source_committer_;                   // taken with the deletion's check
  std::optional<LockProbe> lock_probe_;                         // sent with the source's BEGIN
  std::optional<Catalogue> catalogue_;                          // its reads, perhaps sent with the BEGINs
  std::optional<std::expected<std::string, pg::Error>> exported_;  // the source's snapshot, with its BEGIN
  std::optional<Committer> target_committer_;                      // taken with the target's BEGIN

  std::vector<AnsweredRead> library_start_;  // the library's first reads, read with the inventory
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
