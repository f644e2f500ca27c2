/*
 * Causes failures inside the database server, through SQL triggers that raise or sleep and by
 * ending backend processes. The counted insert fault takes two steps: installing creates the
 * sequence, function and triggers, and arming restarts the count and picks the insert that fails
 * for sessions opened later.
 */
#include "support/faults.hpp"

#include <thread>

#include <stdexcept>

namespace brindle::test {

namespace {

constexpr std::string_view fault_tables[] = {"User",        "Network",         "Channel",
                                             "ReadReceipt", "DeliveryReceipt", "WebPushSubscription"};

// An unset or empty setting becomes 0, which never matches because the sequence starts at 1. With
// k = 3, two inserts pass and the third raises. Sequences ignore rollback, so inserts of aborted
// transactions still count.
constexpr std::string_view install_sql = R"sql(
CREATE SEQUENCE brindle_fault_inserts;
CREATE FUNCTION brindle_fault() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
  k bigint := coalesce(nullif(current_setting('brindle.fault_at', true), ''), '0')::bigint;
BEGIN
  IF nextval('brindle_fault_inserts') = k THEN
    RAISE EXCEPTION 'injected fault at insert %', k USING ERRCODE = 'BR001';
  END IF;
  RETURN NEW;
END
$$;
)sql";

}  // namespace

std::string insert_fault_message(int k) { return "injected fault at insert " + std::to_string(k); }

// Works once per database, as plain CREATE fails on names that exist. The tables share one
// sequence, so the count runs across them.
void install_insert_fault(Cluster& c, std::string_view db) {
  std::string sql(install_sql);
  for (std::string_view t : fault_tables) {
    sql += "CREATE TRIGGER brindle_fault BEFORE INSERT ON \"" + std::string(t) +
           "\" FOR EACH ROW EXECUTE FUNCTION brindle_fault();\n";
  }
  c.exec(db, sql);
}

void arm_insert_fault(Cluster& c, std::string_view db, int k) {
  c.exec(db, "ALTER SEQUENCE brindle_fault_inserts RESTART");
  c.exec(db, "ALTER DATABASE \"" + std::string(db) + "\" SET brindle.fault_at = '" + std::to_string(k) + "'");
}

// The fixed names allow one slow table per database. A value of 0.5 is written as
// pg_sleep(0.500000).
void install_slow_inserts(Cluster& c, std::string_view db, std::string_view table, double seconds) {
  c.exec(db, "CREATE FUNCTION brindle_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(" +
                 std::to_string(seconds) +
                 "); RETURN NEW; END $$; CREATE TRIGGER brindle_slow BEFORE INSERT ON \"" +
                 std::string(table) + "\" FOR EACH ROW EXECUTE FUNCTION brindle_slow();");
}

// Being deferred, the trigger lets the statement itself succeed and raises only at COMMIT. It
// fires per row, so a statement that touches no row leaves the COMMIT alone.
std::string fail_at_commit(std::string_view table, std::string_view event) {
  return "CREATE FUNCTION fault() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'injected commit fault'; END "
         "$$ LANGUAGE plpgsql; CREATE CONSTRAINT TRIGGER fault AFTER " +
         std::string(event) + " ON \"" + std::string(table) +
         "\" DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION fault();";
}

void terminate_backend(Cluster& c, int pid) {
  const Rows r =
      c.rows("postgres", "SELECT pg_terminate_backend($1::int4, 10000)::text", {std::to_string(pid)});
  // The query waits up to 10000 ms for the process to end and yields false if it is still there.
  if (r.size() != 1 || r[0][0] != "true")
    throw std::runtime_error("backend " + std::to_string(pid) + " did not end");
}

bool backend_gone_within(Cluster& c, int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is read, so even a zero limit gets one look.
    if (c.rows("postgres", "SELECT 1 FROM pg_stat_activity WHERE pid = $1::int4", {std::to_string(pid)})
            .empty())
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brindle::test
