#include "abandon.hpp"
#include "history.hpp"
#include "same_database.hpp"
#include "schema_check.hpp"
#include "session.hpp"
#include "target_check.hpp"
#include "transaction.hpp"

#include "migrate/digest.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <string_view>
#include <variant>
#include <vector>

namespace brindle::move {
namespace {

Failure on(Side side, pg::Error e, Step step = Step::statement) {
  return Failure{.step = step, .side = side, .error = std::move(e)};
}
Failure on(const SideError& e) { return on(e.side == "source" ? Side::source : Side::target, e.error); }

class Plan {
 public:
  Plan(const Database& source, const std::optional<Database>& target, const PlanOptions& options,
       PlanOutcome& r, Sessions& sessions)
      : source_db_(source), target_db_(target), options_(options), r_(r), sessions_(sessions) {}

  Abandon& abandon() noexcept { return abandon_; }

  asio::awaitable<void> run() {
    auto connected = co_await abandon_.unless_requested(connect_session(sessions_, source_db_));
    if (!connected) co_return cancelled();
    auto& source = *connected;
    if (!source) co_return fail(on(Side::source, std::move(source.error()), Step::connecting));
    // A cancellation closes the session, which ends its read-only transaction.
    abandon_.connections[0] = &*source;
    if (auto b = co_await begin_read_only(*source, settings_of(source_db_)); !b)
      co_return fail(on(Side::source, std::move(b.error())));

    // The target, when given, read in a snapshot of its own; otherwise the
    // carried tables are planned as if the target had the source's.
    std::optional<pg::Connection> target;
    if (target_db_) {
      auto made = co_await abandon_.unless_requested(connect_session(sessions_, *target_db_));
      if (!made || !*made) {
        co_await rollback(*source);
        if (!made) co_return cancelled();
        co_return fail(on(Side::target, std::move(made->error()), Step::connecting));
      }
      target = std::move(**made);
      abandon_.connections[1] = &*target;
      if (auto b = co_await begin_read_only(*target, settings_of(*target_db_)); !b) {
        co_await rollback(*source);
        co_return fail(on(Side::target, std::move(b.error())));
      }
      auto same = co_await same_database(*source, *target, nullptr);
      if (!same || *same) {
        co_await rollback(*target);
        co_await rollback(*source);
        if (!same) co_return fail(on(same.error()));
        co_return fail(Failure{.kind = FailureKind::same_database});
      }
    }
    auto finish = [&]() -> asio::awaitable<void> {
      if (target) co_await rollback(*target);
      co_await rollback(*source);
    };

    // soju's schema versions and what does not fit, before anything reads the user.
    auto schema = co_await check_schema(*source, target ? &*target : nullptr, !options_.skip_history, true);
    if (!schema) {
      co_await finish();
      co_return fail(on(schema.error()));
    }
    r_.schema = *schema;
    // The target's checks would compare values of differing types: the
    // plan refuses as the move does.
    if (schema->refuses()) {
      co_await finish();
      co_return fail(schema_failure(std::move(*schema)));
    }

    // What a move would carry beyond the library's tables: what both
    // databases have. Planned first: the inventory leaves the tables it
    // carries to the history's counts, as the move's does.
    pg::Client& carried_to = target ? static_cast<pg::Client&>(*target) : *source;
    auto history = co_await plan_history(*source, carried_to, options_.skip_history, true);
    if (!history) {
      co_await finish();
      co_return fail(on(history.error()));
    }
    const std::vector<std::string_view> carried = history->table_names();

    std::optional<std::string_view> keep;
    if (options_.keep_network) keep = *options_.keep_network;
    auto inv = co_await migrate::read_inventory(*source, r_.username, keep, migrate::DigestForm{}, carried);
    if (!inv) {
      if (target && std::holds_alternative<migrate::UserNotFound>(inv.error())) {
        // A move would look for the user in the target: an earlier one may have moved it.
        auto checked = co_await check_target_without_user(*source, *target, r_.username);
        co_await finish();
        if (!checked) co_return fail(on(checked.error()));
        r_.target = std::move(*checked);
        if (r_.target->in_target && !abandon_.requested()) co_return;
      } else {
        co_await finish();
      }
      co_return fail(library_failure(inv.error()));
    }

    if (auto e = co_await add_history(*source, *history, *inv); !e) {
      co_await finish();
      co_return fail(on(Side::source, std::move(e.error())));
    }

    if (target) {
      auto checked = co_await check_target(*source, *target, *inv, *history);
      if (!checked) {
        co_await finish();
        co_return fail(on(checked.error()));
      }
      r_.target = std::move(*checked);
    }
    co_await finish();
    if (abandon_.requested()) co_return cancelled();
    r_.reverse = inv->reverse();
    r_.inventory = std::move(*inv);
  }

 private:
  static Failure library_failure(const migrate::MigrateError& e) {
    if (const auto* db = std::get_if<migrate::Db>(&e)) return on(Side::source, db->error);
    const FailureKind kind = std::holds_alternative<migrate::UserNotFound>(e)
                                 ? FailureKind::user_not_found
                                 : FailureKind::network_not_found;
    return Failure{.kind = kind, .side = Side::source, .library = e};
  }

  // After a cancellation, whatever failed failed because of it.
  void fail(Failure failure) {
    if (abandon_.requested()) return cancelled();
    r_.failure = std::move(failure);
  }
  void cancelled() {
    r_.cancelled = true;
    r_.failure.reset();
  }

  const Database& source_db_;
  const std::optional<Database>& target_db_;
  const PlanOptions& options_;
  PlanOutcome& r_;
  Sessions& sessions_;
  Abandon abandon_;
};

}  // namespace

asio::awaitable<PlanOutcome> plan(const Database& source, const std::optional<Database>& target,
                                  std::string username, PlanOptions options, Sessions& sessions) {
  PlanOutcome r;
  r.username = std::move(username);
  r.reverse = options.keep_network.has_value();
  Plan p(source, target, options, r, sessions);
  auto body = [](Plan& p, PlanOutcome& out) -> asio::awaitable<PlanOutcome> {
    co_await p.run();
    p.abandon().connections = {};  // ended with the run
    co_return std::move(out);
  };
  co_return co_await abandonable(p.abandon(), body(p, r));
}

}  // namespace brindle::move
