/*
 * Ends a move by committing two open transactions, the target's first and then the source's, and
 * records the outcome as a MoveState. With this order a failure between the two commits leaves the
 * user in both databases instead of in neither. When the answer to a commit is lost, a new session
 * looks the user up to learn whether it took effect. The digest functions describe the source's
 * content and the target's content under matching scopes.
 */
#include "converge.hpp"

#include "errors.hpp"
#include "message_ids.hpp"
#include "session.hpp"

#include <array>

namespace brindle::cli {
namespace {

// The quotes are required: USER is a reserved word in PostgreSQL, and an unquoted name would be
// folded to lower case.
constexpr std::string_view user_present_sql = R"(SELECT 1 AS present FROM "User" WHERE username = $1)";

// On a fresh session: does the target hold the user, with the content the
// source had? A copy that differs counts as not whole.
asio::awaitable<Found> target_holds_copy(const Database& db, const Inventory& inventory,
                                         const HistoryPlan* history, bool& differs) {
  // Any failure along the way, in connecting or in a query, gives unreachable and not no, so a
  // failed check is never taken as proof of absence. differs is written only when the answer is
  // yes; the caller must initialize it.
  auto conn = co_await connect_session(db);
  if (!conn) co_return Found::unreachable;
  auto present = co_await user_present(*conn, inventory.username);
  if (!present) co_return Found::unreachable;
  if (!*present) co_return Found::no;
  auto copy = co_await target_copy(*conn, inventory, history);
  if (!copy) co_return Found::unreachable;
  differs = *copy != inventory.moves;
  co_return Found::yes;
}

}  // namespace

// With these kinds the server may have carried out the COMMIT without the reply arriving. Any
// other kind is treated as a definite refusal.
bool answer_lost(const pg::Error& e) {
  return e.kind() == pg::ErrorKind::connection || e.kind() == pg::ErrorKind::cancelled;
}

// The check for the source, where presence alone decides; it keeps unreachable apart from no as
// target_holds_copy does.
asio::awaitable<Found> holds_user(const Database& db, std::string_view username) {
  auto conn = co_await connect_session(db);
  if (!conn) co_return Found::unreachable;
  auto present = co_await user_present(*conn, username);
  if (!present) co_return Found::unreachable;
  co_return *present ? Found::yes : Found::no;
}

asio::awaitable<std::expected<bool, pg::Error>> user_present(pg::Client& client, std::string_view username) {
  const std::array<pg::Param, 1> params = {pg::param(username)};
  auto r = co_await client.query_opt(user_present_sql, params);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return !r->empty();
}

asio::awaitable<std::expected<Digest, pg::Error>> source_copy(pg::Client& source, const Inventory& inventory,
                                                              const HistoryPlan* history) {
  Digest digest = inventory.moves;
  if (history == nullptr) co_return digest;
  std::optional<std::int32_t> network;
  // kept is an index into inventory.networks, not an id. target_copy passes no id and so covers
  // every network the user has there.
  if (inventory.kept) network = inventory.networks[*inventory.kept].id;
  const DigestScope scope{inventory.username, network, !inventory.reverse()};
  if (auto ids = co_await digest_message_ids_as_rewritten(source, *history, scope, digest); !ids)
    co_return std::unexpected(std::move(ids.error()));
  co_return digest;
}

asio::awaitable<std::expected<Digest, pg::Error>> target_copy(pg::Client& target, const Inventory& inventory,
                                                              const HistoryPlan* history) {
  // What a move writes: the kept network alone for a reverse migration, with
  // no network-less subscriptions; everything of the user otherwise.
  const DigestScope scope{inventory.username, std::nullopt, !inventory.reverse()};
  auto digest = co_await migrate::read_digest(target, scope);
  // Also passes on a failed read_digest: returning digest here carries its error.
  if (!digest || history == nullptr) co_return digest;
  auto more = co_await read_history_digest(target, *history, scope);
  if (!more) co_return std::unexpected(std::move(more.error()));
  // Digest's == compares the tables in order, so the place where the history tables are appended
  // matters to whoever compares the result.
  digest->tables.insert(digest->tables.end(), more->begin(), more->end());
  if (auto ids = co_await digest_message_ids_as_rewritten(target, *history, scope, *digest); !ids)
    co_return std::unexpected(std::move(ids.error()));
  co_return digest;
}

// Reports through r alone. r.username must be set beforehand, since the check on the source uses
// it; r.code and r.error are written only on failure.
asio::awaitable<void> commit_and_establish(pg::Client& source, pg::Client& target, const Database& source_db,
                                           const Database& target_db, const Inventory& inventory,
                                           const HistoryPlan* history, MoveResult& r) {
  auto fail = [&](MoveState state, std::string message) {
    r.state = state;
    r.code = ExitCode::database;
    r.error = std::move(message);
  };

  if (auto t = co_await commit(target); !t) {
    const std::string what = "committing the target failed: " + error_text(t.error());
    // The target refused and kept nothing, so undoing the source's deletion leaves the user where
    // it was.
    if (!answer_lost(t.error())) {
      co_await rollback(source);
      co_return fail(MoveState::rolled_back, what);
    }
    bool differs = false;
    switch (co_await target_holds_copy(target_db, inventory, history, differs)) {
      case Found::no:
        co_await rollback(source);
        co_return fail(MoveState::rolled_back,
                       what + "; checked afterwards: the target does not hold the user");
      // Not knowing whether the target has the user, the source must keep its own: committing the
      // deletion could lose the only copy.
      case Found::unreachable: co_await rollback(source); co_return fail(MoveState::target_unknown, what);
      case Found::yes:
        if (differs) {
          co_await rollback(source);
          co_return fail(
              MoveState::in_both_differing,
              what + "; checked afterwards: the target holds a copy that differs from the source's");
        }
        break;  // it took effect: go on to the source
    }
  }

  // From here on the target's copy is permanent and can no longer be rolled back, so a failure
  // leaves the user in both databases or in an unknown state at the source.
  if (auto s = co_await commit(source); !s) {
    const std::string what =
        "the target committed, but committing the source failed: " + error_text(s.error());
    if (!answer_lost(s.error())) co_return fail(MoveState::in_both, what);
    switch (co_await holds_user(source_db, r.username)) {
      // The reverse of the target's check: here absence means success, and control goes on to the
      // moved state.
      case Found::no: break;  // the deletion took effect
      case Found::yes:
        co_return fail(MoveState::in_both, what + "; checked afterwards: the source still holds the user");
      case Found::unreachable: co_return fail(MoveState::source_unknown, what);
    }
  }
  r.state = MoveState::moved;
}

}  // namespace brindle::cli
