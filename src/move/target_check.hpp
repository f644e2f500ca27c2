// What a plan finds in the target when it is given one, from which a caller
// concludes the outcome a move of the same user would have there: the
// servers' versions; whether the target holds the user already and
// whether its copy is the source's (compared as a move's re-run compares
// it); the tables and columns the target lacks, and which of them would only
// not be carried; columns the target requires and a move does not write;
// enum labels of the user's rows the target's types do not know; rows a
// unique index of the target would refuse; and what either server would
// refuse whatever the rows (writes at all, privileges). Reads only, inside
// the caller's read-only transactions.
#pragma once

#include "history.hpp"
#include "transaction.hpp"

#include <brindle/migrate.hpp>
#include <brindle/move.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::move {

// The user is in the source: `inventory` and `history` were read from it
// (the history planned against this target) in the same snapshot.
asio::awaitable<std::expected<TargetCheck, SideError>> check_target(pg::Client& source, pg::Client& target,
                                                                    const Inventory& inventory,
                                                                    const HistoryPlan& history);

// The source has no such user: either an earlier move took it (the target
// holds it) or neither database does.
asio::awaitable<std::expected<TargetCheck, SideError>> check_target_without_user(pg::Client& source,
                                                                                 pg::Client& target,
                                                                                 std::string_view username);

}  // namespace brindle::move
