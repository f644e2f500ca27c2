// The plans of reads read ahead, and the client that sends each plan in one
// batch and answers from it.
#include "prefetched_source.hpp"

#include "migrate/left_behind.hpp"
#include "migrate/tables.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace brindle::move {
namespace {

// Records what it is sent and refuses it, so that a call against it shows
// the statements it sends before it has read anything; a read it has the
// answer of is answered instead (with a copy), and the call goes on.
class Recorder final : public pg::Client {
 public:
  explicit Recorder(const AnsweredRead* known = nullptr) noexcept : known_(known) {}

  asio::awaitable<std::expected<pg::Result, pg::Error>> send(pg::Operation op, std::string_view sql,
                                                             pg::Params params) override {
    // Only the one known read gets a real answer, which lets the call run on to the statement that
    // depends on it. If the copy cannot be made, the read is recorded and refused like the others.
    if (known_ != nullptr && known_->answer && known_->read.is(sql, params))
      if (auto copy = known_->answer->copy()) co_return std::move(*copy);
    sent.push_back(PlannedRead::of(op, sql, params));
    co_return std::unexpected(pg::Error(pg::ErrorKind::usage, "only recorded"));
  }

  std::vector<PlannedRead> sent;

 private:
  const AnsweredRead* known_;
};

}  // namespace

// Copies the SQL and every value, so the plan outlives the caller's buffers. A null is stored as
// nullopt, which keeps it apart from an empty value.
PlannedRead PlannedRead::of(pg::Operation op, std::string_view sql, pg::Params params) {
  PlannedRead r{.op = op, .sql = std::string(sql)};
  for (const pg::Param& p : params) {
    r.types.push_back(p.type());
    if (p.is_null())
      r.values.emplace_back(std::nullopt);
    else
      r.values.emplace_back(std::string(p.data(), static_cast<std::size_t>(p.length())));
  }
  return r;
}

// Compares bytes, not meaning: the same number bound as another type is a different read. The
// operation is not compared. The sizes are checked first, which keeps the indexing below in range.
bool PlannedRead::is(std::string_view other_sql, pg::Params params) const noexcept {
  if (other_sql != sql || params.size() != values.size()) return false;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const pg::Param& p = params[i];
    if (p.type() != types[i] || p.is_null() != !values[i]) return false;
    if (values[i] && std::string_view(p.data(), static_cast<std::size_t>(p.length())) != *values[i])
      return false;
  }
  return true;
}

// The parameters are views into this object's values, so it must stay alive and unchanged while
// they are in use.
std::vector<pg::Param> PlannedRead::params() const {
  std::vector<pg::Param> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    out.push_back(values[i] ? pg::Param::view(types[i], *values[i]) : pg::Param::null(types[i]));
  return out;
}

// The order matters: PrefetchedSource starts reading ahead when it is asked for the first entry of
// its plan.
std::vector<PlannedRead> library_start_reads(std::string_view username) {
  namespace tables = migrate::tables;
  const std::array by_user{pg::param(username)};
  return {PlannedRead::of(pg::Operation::query, tables::user.read_sql, by_user),
          PlannedRead::of(pg::Operation::query, tables::network.read_sql, by_user)};
}

// Lists the reads in the order the library makes them, since answers are kept only up to the first
// failure or the size bound. With three networks and none kept, that is the two start reads, three
// rounds of under_network and then under_user; with one kept, the two start reads and a single
// round.
std::vector<PlannedRead> library_reads(std::string_view username, const migrate::Inventory& inventory) {
  namespace tables = migrate::tables;
  // The library's start: the user, then its networks, both by username.
  std::vector<PlannedRead> plan = library_start_reads(username);
  const std::array by_user{pg::param(username)};
  auto add = [&](const tables::Table& table, pg::Params params) {
    plan.push_back(PlannedRead::of(pg::Operation::query, table.read_sql, params));
  };
  for (std::size_t i = 0; i < inventory.networks.size(); ++i) {
    // kept is an index into networks, not an id.
    if (inventory.kept && *inventory.kept != i) continue;
    const std::array by_network{pg::param(inventory.networks[i].id)};
    for (const tables::Table* table : tables::under_network) add(*table, by_network);
  }
  // The forward migration ends with the user's network-less rows.
  if (!inventory.kept)
    for (const tables::Table* table : tables::under_user) add(*table, by_user);
  return plan;
}

// Runs the calls against a client that refuses everything, so only what each sends before it needs
// an answer is collected. Nothing reaches a database.
asio::awaitable<std::vector<PlannedRead>> first_reads(
    const std::function<asio::awaitable<void>(pg::Client&)>& calls) {
  Recorder r;
  co_await calls(r);
  co_return std::move(r.sent);
}

asio::awaitable<PlannedRead> left_behind_keys_read(std::string_view username) {
  auto reads = co_await first_reads([&](pg::Client& r) -> asio::awaitable<void> {
    [[maybe_unused]] auto left = co_await migrate::find_left_behind(r, username);
  });
  // at() throws if the call sent nothing, rather than reading past the end of an empty list.
  co_return std::move(reads.at(0));
}

// With keys null, the left-behind search stops at its keys read. With that read's answer given, it
// goes on, and the reads that depend on the keys are recorded too.
asio::awaitable<std::vector<PlannedRead>> inventory_reads(
    std::string_view username, migrate::DigestForm form, const AnsweredRead* keys,
    std::span<const std::string_view> counted_elsewhere) {
  // Each call is refused at its first read not answered; the digest's scope
  // is the inventory's of all the user's rows.
  Recorder r(keys);
  [[maybe_unused]] auto inventory = co_await migrate::read_inventory(r, username, std::nullopt, form);
  [[maybe_unused]] auto everything = co_await migrate::read_digest(r, {username, std::nullopt, true}, form);
  [[maybe_unused]] auto left = co_await migrate::find_left_behind(r, username, counted_elsewhere);
  co_return std::move(r.sent);
}

PrefetchedSource::PrefetchedSource(pg::Client& inner, std::vector<PlannedRead> plan, std::size_t bound,
                                   Start start)
    : inner_(inner), bound_(bound), start_(start) {
  planned_.reserve(plan.size());
  for (PlannedRead& r : plan) planned_.push_back({std::move(r), std::nullopt});
}

// Before the batch goes out, a planned read with the same statement and parameters is removed, so
// it is not sent again. Afterwards the plan stays as it is, and take looks through the given
// answers first.
void PrefetchedSource::answered(AnsweredRead read) {
  if (!started_) {
    // These parameters view read.read, so they must be used up before it is moved from below.
    const std::vector<pg::Param> params = read.read.params();
    std::erase_if(planned_, [&](const Read& r) { return r.read.is(read.read.sql, params); });
  }
  given_.push_back({std::move(read.read), std::move(read.answer)});
}

// Call this before the plan is sent. From then on, calls that the given answers cannot serve wait
// until read_ahead_now has finished, so something must run it.
void PrefetchedSource::read_beside(pg::Client& via, const asio::any_io_executor& executor) {
  via_ = &via;
  read_.emplace(executor);
  // The timer never expires by itself; it serves as a signal, and cancelling it wakes every
  // waiter.
  read_->expires_at(asio::steady_timer::time_point::max());
  beside_ = !started_ && !planned_.empty();
}

asio::awaitable<void> PrefetchedSource::settled() {
  // The cancel reaches the waiter as an error code, which is ignored; beside_ alone decides
  // whether the wait is over.
  while (beside_) {
    boost::system::error_code ec;
    co_await read_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Hands over a planned answer that no call has taken, failures included, and clears it so that
// take cannot give it out again.
std::optional<AnsweredRead> PrefetchedSource::unasked(const PlannedRead& read) {
  const std::vector<pg::Param> params = read.params();
  for (Read& r : planned_) {
    if (!r.answer || !r.read.is(read.sql, params)) continue;
    AnsweredRead out{std::move(r.read), std::move(*r.answer)};
    r.answer.reset();
    return out;
  }
  return std::nullopt;
}

bool PrefetchedSource::starts(std::string_view sql, pg::Params params) const noexcept {
  return !started_ && !planned_.empty() && planned_.front().read.is(sql, params);
}

// Each answer is given out once. Asking for the same read again finds a second matching entry or
// gets nullopt, and then goes to the server.
std::optional<std::expected<pg::Result, pg::Error>> PrefetchedSource::take(pg::Operation op,
                                                                           std::string_view sql,
                                                                           pg::Params params) noexcept {
  if (op == pg::Operation::execute) return std::nullopt;
  for (auto* reads : {&given_, &planned_}) {
    for (Read& r : *reads) {
      if (!r.answer || !r.read.is(sql, params)) continue;
      auto answer = std::move(r.answer);
      // Moving from an optional leaves it engaged, so without the reset the emptied answer would
      // be handed out again.
      r.answer.reset();
      ++counts_.answered;
      return answer;
    }
  }
  return std::nullopt;
}

// A write may change what the kept reads would return, so their answers are discarded, the given
// ones included.
void PrefetchedSource::drop() noexcept {
  for (Read& r : planned_) r.answer.reset();
  for (Read& r : given_) r.answer.reset();
  started_ = true;  // nothing is read ahead after a write
}

// Sends the caller's statements and the plan as one batch and returns only the caller's answers.
// With one statement of its own and five planned reads, answers[0] is the caller's and answers[1]
// to answers[5] belong to planned reads 0 to 4.
asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> PrefetchedSource::read_ahead(
    std::span<const pg::Statement> first) {
  // Set before the first suspension, so a call arriving while the batch is under way does not send
  // the plan twice.
  started_ = true;
  std::vector<std::vector<pg::Param>> params;
  std::vector<pg::Statement> batch(first.begin(), first.end());
  params.reserve(planned_.size());
  batch.reserve(first.size() + planned_.size());
  for (const Read& r : planned_) {
    params.push_back(r.read.params());
    batch.push_back({r.read.op, r.read.sql, params.back()});
  }
  counts_.planned = planned_.size();
  // The batch goes through via_ when read_beside has set one; other traffic still uses inner_.
  auto answers = co_await (via_ != nullptr ? *via_ : inner_).send_batch(batch);
  std::vector<std::expected<pg::Result, pg::Error>> own;
  for (std::size_t i = 0; i < first.size(); ++i)
    own.push_back(i < answers.size()
                      ? std::move(answers[i])
                      : std::unexpected(pg::Error(pg::ErrorKind::usage, "a batch came back short")));
  // After a failure of the caller's own, the server refused the plan too (in
  // a transaction): nothing is kept, and the reads go to the server.
  if (std::ranges::any_of(own, [](const auto& a) { return !a.has_value(); })) co_return own;
  // Kept in order up to the bound. A failure is kept as its read's answer:
  // in a transaction, the server would refuse whatever came after it, so
  // nothing after it is kept, and those reads go to the server.
  for (std::size_t i = 0; first.size() + i < answers.size() && i < planned_.size(); ++i) {
    auto& answer = answers[first.size() + i];
    if (answer) {
      // Comparing with the room left avoids overflowing a sum, and kept_bytes never exceeds
      // bound_, so the subtraction cannot wrap. With a bound of 100 and 70 kept, an answer of 40
      // exceeds the 30 left and ends the keeping, even if a later one would fit.
      const std::size_t bytes = answer->data_bytes();
      if (bytes > bound_ - counts_.kept_bytes) {
        counts_.bounded = true;
        break;
      }
      counts_.kept_bytes += bytes;
    }
    const bool failed = !answer;
    planned_[i].answer = std::move(answer);
    ++counts_.kept;
    if (failed) break;
  }
  co_return own;
}

// False means a failure is held as some read's answer. Reads left out by the bound do not count,
// as they have no answer and can still go to the server.
asio::awaitable<bool> PrefetchedSource::read_ahead_now() {
  if (!started_ && !planned_.empty()) co_await read_ahead();
  if (beside_) {
    // Cleared only once the answers are stored, so the calls woken here find them.
    beside_ = false;
    read_->cancel();  // wakes the calls that wait
  }
  co_return std::ranges::none_of(planned_, [](const Read& r) { return r.answer && !*r.answer; });
}

bool PrefetchedSource::rides_along() const noexcept {
  return start_ == Start::with_first_read && !started_ && !planned_.empty();
}

asio::awaitable<std::expected<pg::Result, pg::Error>> PrefetchedSource::send(pg::Operation op,
                                                                             std::string_view sql,
                                                                             pg::Params params) {
  // While the plan is being read elsewhere, answers given beforehand are served at once;
  // everything else waits, writes included.
  if (beside_) {
    if (auto given = take(op, sql, params)) co_return std::move(*given);
    co_await settled();
  }
  if (op == pg::Operation::execute) {
    drop();
    co_return co_await inner_.send(op, sql, params);
  }
  // The first read carries the plan with it whether or not it is part of it, and its own answer
  // comes back first.
  if (rides_along()) {
    const std::array<pg::Statement, 1> own = {pg::Statement{op, sql, params}};
    auto answers = co_await read_ahead(own);
    co_return std::move(answers.front());
  }
  // Otherwise the plan goes out only when its first read is asked for. That read is then taken
  // from the kept answers like the others, or sent by itself if it was not kept.
  if (starts(sql, params)) co_await read_ahead();
  auto answer = take(op, sql, params);
  if (answer) co_return std::move(*answer);
  co_return co_await inner_.send(op, sql, params);
}

asio::awaitable<std::vector<std::expected<pg::Result, pg::Error>>> PrefetchedSource::send_batch(
    std::span<const pg::Statement> statements) {
  co_await settled();
  // One write among the statements sends the whole batch to the server in its own order, because a
  // read after it must see its effect.
  if (std::ranges::any_of(statements,
                          [](const pg::Statement& s) { return s.op == pg::Operation::execute; })) {
    drop();
    co_return co_await inner_.send_batch(statements);
  }
  if (!statements.empty() && rides_along()) co_return co_await read_ahead(statements);
  if (!statements.empty() && starts(statements[0].sql, statements[0].params)) co_await read_ahead();
  // What was kept answers its statement; the rest go to the server together.
  std::vector<std::optional<std::expected<pg::Result, pg::Error>>> kept;
  std::vector<pg::Statement> rest;
  // kept runs parallel to statements, with nullopt marking those the server must answer. If only
  // the second of three was kept, rest holds the first and third, and sent[0] and sent[1] fill
  // results 0 and 2.
  for (const pg::Statement& s : statements) {
    kept.push_back(take(s.op, s.sql, s.params));
    if (!kept.back()) rest.push_back(s);
  }
  std::vector<std::expected<pg::Result, pg::Error>> sent;
  if (!rest.empty()) sent = co_await inner_.send_batch(rest);
  std::vector<std::expected<pg::Result, pg::Error>> results;
  results.reserve(statements.size());
  // Advances only on statements that went to the server, which puts the results back in the
  // caller's order. A short reply becomes an error in its place, so there is still one result per
  // statement.
  std::size_t next = 0;
  for (auto& k : kept) {
    if (k)
      results.push_back(std::move(*k));
    else if (next < sent.size())
      results.push_back(std::move(sent[next++]));
    else
      results.push_back(std::unexpected(pg::Error(pg::ErrorKind::usage, "a batch came back short")));
  }
  co_return results;
}

}  // namespace brindle::move
