/*
 * Runs a migration once without interference and records what it sent and what the target held
 * along the way. clean_run() copies the source, wraps both connections in recording clients and
 * fills a CleanRun, whose methods then work out from the log where the target's inserts fall.
 */
#include "support/clean_run.hpp"

#include "support/connect.hpp"
#include "support/hooked_client.hpp"
#include "support/scratch_database.hpp"
#include "support/snapshot.hpp"
#include "migrate/tables.hpp"

#include <algorithm>
#include <stdexcept>

namespace brindle::test {

std::string target_contents(std::string_view db) {
  std::string out;
  for (const auto& t :
       cluster().rows(db,
                      "SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = 'public' "
                      "ORDER BY tablename")) {
    const std::string& table = *t[0];
    // Creation times differ from run to run, so they are dropped for users. quote_ident puts
    // quotes around mixed-case names, hence the quotes in the comparison.
    const std::string row = table == "\"User\"" ? "to_jsonb(t) - 'created_at'" : "to_jsonb(t)";
    out += "table " + table + "\n";
    for (const auto& r : cluster().rows(db, "SELECT (" + row + ")::text FROM " + table + " t ORDER BY id"))
      out += "  " + *r[0] + "\n";
  }
  return out;
}

std::vector<int> CleanRun::target_inserts() const {
  std::vector<int> out;
  // Positions count from 1 over the statements of both sides: a target insert right after one
  // source statement is number 2.
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].side == "target" && log[i].is_insert()) out.push_back(static_cast<int>(i + 1));
  return out;
}

// Numbers the target's statements as sent when consecutive equal inserts that return no id share
// one. Two inserts returning ids, then three into one plain table, get 1, 2, 3, 3, 3. Other
// statements take a number but aren't listed.
std::vector<CleanRun::PipelinedInsert> CleanRun::pipelined_target_inserts(bool networks_ahead) const {
  namespace tables = migrate::tables;
  std::vector<const Sent*> target;
  for (const Sent& s : log)
    if (s.side == "target") target.push_back(&s);
  const auto is_network = [](const Sent* s) { return s->sql == tables::network.insert_sql; };
  if (networks_ahead && std::ranges::count_if(target, is_network) >= 2)
    std::stable_partition(std::ranges::find_if(target, is_network), target.end(), is_network);
  std::vector<PipelinedInsert> out;
  int sent = 0;
  std::string_view run;  // the insert whose run the last statement carried
  for (const Sent* s : target) {
    const bool gathered = std::ranges::any_of(tables::all, [&](const tables::Table* t) {
      return s->sql == t->insert_sql && !tables::returns_id(*t);
    });
    if (!gathered || s->sql != run) ++sent;
    run = gathered ? std::string_view(s->sql) : std::string_view();
    if (s->is_insert()) out.push_back({s, sent});
  }
  return out;
}

CleanRun clean_run(std::string_view source, const MigrationCall& call) {
  const ScratchDatabase src = ScratchDatabase::copy_of(source);
  const ScratchDatabase dst;
  CleanRun out;
  {
    pg::Connection sc = connect(src);
    pg::Connection tc = connect(dst);
    Hooks seen;
    // Reads over another connection, so it sees only what is committed.
    seen.before = [&](const Sent&, int) { out.target_before.push_back(target_contents(dst)); };
    HookedClient s("source", seen, sc);
    HookedClient t("target", seen, tc);
    const auto r = run(call(s, t));
    if (!r) throw std::runtime_error("the clean run failed: " + migrate::describe(r.error()));
    out.log = std::move(seen.log);
  }
  out.target_after = target_contents(dst);
  return out;
}

}  // namespace brindle::test
