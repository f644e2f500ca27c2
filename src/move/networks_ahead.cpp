/*
 * Stands between the library and the two databases and turns one round trip per network insert
 * into one for all of them. The source's read of the networks passes through Reads, which keeps a
 * copy, and the target's answer to the user insert supplies the new id. The first network insert
 * then makes send_all build and send the whole set, and later ones take the stored answers by
 * position. The networks and the user id must therefore both be known before that first insert;
 * otherwise each insert goes through on its own.
 */
#include "networks_ahead.hpp"

#include "migrate/tables.hpp"

#include <string_view>
#include <utility>

namespace brindle::move {

namespace {

namespace tables = migrate::tables;

// One column of a read row bound as the library binds its value: the
// decoded value encoded again, which is the bytes the server sent.
template <class T>
std::optional<pg::Param> bound_as(pg::Row row, int position) {
  auto v = row.at<std::optional<T>>(position);
  if (!v) return std::nullopt;
  return pg::param(*v);
}

// A nullopt, from a failed bind or an unlisted type, makes send_all give up before anything has
// been sent.
std::optional<pg::Param> bound(pg::Row row, const tables::Column& column, int position) {
  switch (column.type) {
    case tables::Type::text:
    case tables::Type::sasl_mechanism: return bound_as<std::string_view>(row, position);
    case tables::Type::boolean: return bound_as<bool>(row, position);
    case tables::Type::int4: return bound_as<std::int32_t>(row, position);
    case tables::Type::bytea: return bound_as<pg::BytesView>(row, position);
    case tables::Type::timestamptz: return bound_as<pg::TimestampBytes>(row, position);
  }
  return std::nullopt;
}

}  // namespace

// Turning it off forgets one user's rows, id and answers, so the next user starts afresh; turning
// it on clears nothing.
void NetworksAhead::send_ahead(bool on) noexcept {
  on_ = on;
  if (on) return;
  networks_.reset();
  user_id_.reset();
  sent_.clear();
  answers_.clear();
  next_ = 0;
  tried_ = false;
}

// All the inserts are built before any is sent, so every co_return false leaves the target
// untouched.
asio::awaitable<bool> NetworksAhead::send_all() {
  if (!networks_ || !user_id_ || networks_->size() < 2) co_return false;
  const tables::Table& network = tables::network;
  std::vector<PlannedRead> inserts;
  for (const pg::Row row : *networks_) {
    std::vector<pg::Param> params;
    for (std::size_t i = 0; i < network.columns.size(); ++i) {
      const tables::Column& c = network.columns[i];
      // The row holds the source's user id; the new network must point at the id the target gave
      // out.
      if (c.from == tables::From::new_user) {
        params.push_back(pg::param(*user_id_));
        continue;
      }
      // The insert's column order need not be the read's, so read_position finds where column i
      // sits in the row.
      auto p = bound(row, c, static_cast<int>(tables::read_position(network, i)));
      // A row the library could not bind either: it reports that itself.
      if (!p) co_return false;
      params.push_back(*p);
    }
    inserts.push_back(PlannedRead::of(pg::Operation::query_one, network.insert_sql, params));
  }
  std::vector<std::vector<pg::Param>> params;
  std::vector<pg::Statement> statements;
  params.reserve(inserts.size());
  statements.reserve(inserts.size());
  // The statements refer to the lists in params, and those to the bytes in inserts, so both must
  // outlive the batch; inserts moves to sent_ only afterwards.
  for (const PlannedRead& insert : inserts) {
    params.push_back(insert.params());
    statements.push_back({insert.op, insert.sql, params.back()});
  }
  answers_ = co_await target_.send_batch(statements);
  sent_ = std::move(inserts);
  next_ = 0;
  co_return true;
}

asio::awaitable<std::expected<pg::Result, pg::Error>> NetworksAhead::send(pg::Operation op,
                                                                          std::string_view sql,
                                                                          pg::Params params) {
  answered_ahead_ = false;
  if (on_ && sql == tables::user.insert_sql) {
    auto r = co_await target_.send(op, sql, params);
    if (r && r->size() == 1) {
      if (auto id = (*r)[0].get<std::int32_t>("id")) user_id_ = *id;
    }
    co_return r;
  }
  if (on_ && sql == tables::network.insert_sql) {
    bool waited = false;
    // Set before the attempt, so one that sent nothing is not repeated at the next network.
    if (!tried_) {
      tried_ = true;
      waited = co_await send_all();
    }
    if (!sent_.empty()) {
      // The first was answered with everything queued before it; the others
      // were answered then too, before what is queued since.
      answered_ahead_ = !waited;
      // With three networks, the first insert sends all three and takes answer 0; the second and
      // third take 1 and 2 without waiting. A fourth would find no entry and fail.
      const std::size_t i = next_++;
      if (i < sent_.size() && i < answers_.size() && sent_[i].is(sql, params))
        co_return std::move(answers_[i]);
      co_return std::unexpected(
          pg::Error(pg::ErrorKind::usage, "a network's insert differs from the one sent ahead of it"));
    }
  }
  co_return co_await target_.send(op, sql, params);
}

asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> NetworksAhead::send_batch(
    std::span<const pg::Statement> statements) {
  co_return co_await target_.send_batch(statements);
}

asio::awaitable<std::expected<pg::Result, pg::Error>> NetworksAhead::Reads::send(pg::Operation op,
                                                                                 std::string_view sql,
                                                                                 pg::Params params) {
  auto r = co_await inner->send(op, sql, params);
  // The caller still gets the original answer. A later read of the networks replaces the kept
  // copy.
  if (owner_.on_ && r && sql == tables::network.read_sql) owner_.networks_ = r->copy();
  co_return r;
}

asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> NetworksAhead::Reads::send_batch(
    std::span<const pg::Statement> statements) {
  co_return co_await inner->send_batch(statements);
}

}  // namespace brindle::move
