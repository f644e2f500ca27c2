// A clean run of a migration that remembers, statement by statement, what
// the target held: the reference for runs that fail at statement k.
#pragma once

#include "support/fake_client.hpp"

#include <brindle/migrate.hpp>
#include <brindle/pg.hpp>

#include <brindle/asio.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

using MigrationCall = std::function<asio::awaitable<std::expected<void, migrate::MigrateError>>(
    pg::Client& source, pg::Client& target)>;

// Every row of every table of a target, ids included, ordered by id; like
// snapshot_database but without "User".created_at, which the target fills in.
std::string target_contents(std::string_view db);

struct CleanRun {
  Log log;  // every statement, both sides, in order
  // target_before[i]: target_contents of the target just before log[i] was sent.
  std::vector<std::string> target_before;
  std::string target_after;

  std::size_t statements() const { return log.size(); }
  // What the target holds after a run that stopped at statement `number` (from 1)
  // without it taking effect.
  const std::string& target_when_failing_at(int number) const { return target_before.at(number - 1); }
  // Statement numbers (from 1) of the inserts into the target, in order.
  std::vector<int> target_inserts() const;
  // The inserts into the target in the order a pipelined move has the server
  // run them, each with the number (from 1) of the statement carrying it
  // among those the move sends the target: a run of one table's inserts that
  // answer nothing goes as one statement, and, with `networks_ahead` (a move
  // copying all the user's networks), the inserts of two or more networks go
  // together before anything under the first.
  struct PipelinedInsert {
    const Sent* sent;
    int statement;
  };
  std::vector<PipelinedInsert> pipelined_target_inserts(bool networks_ahead) const;
};

// Runs `call` on a block-for-block copy of `source` (so rows come back in the
// same order as from `source` itself) into a fresh target. Throws if it fails.
CleanRun clean_run(std::string_view source, const MigrationCall& call);

}  // namespace brindle::test
