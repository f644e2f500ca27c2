// Faults caused on the real server, from outside the code under test.
#pragma once

#include "support/blocking_session.hpp"
#include "support/cluster.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace brindle::test {

// The server-side insert fault: a trigger on each of the six tables of `db`
// counts the inserts into any of them and raises on the one numbered by the
// database setting brindle.fault_at (from 1; 0 never raises). The error is
//   SQLSTATE BR001, message "injected fault at insert <k>".
// The setting is read by each new session, so arm before connecting.
inline constexpr std::string_view insert_fault_sqlstate = "BR001";
std::string insert_fault_message(int k);
void install_insert_fault(Cluster& cluster, std::string_view db);
// Restarts the count and sets brindle.fault_at for sessions opened from now on.
void arm_insert_fault(Cluster& cluster, std::string_view db, int k);

// A trigger that makes every insert into `table` of `db` sleep `seconds`
// on the server first, so a statement is reliably in flight.
void install_slow_inserts(Cluster& cluster, std::string_view db, std::string_view table, double seconds);

// A constraint trigger "fault" on `table` that fails the COMMIT of a
// transaction that did `event` ("INSERT", "DELETE") on it: P0001, "injected
// commit fault". The SQL to run on the database.
std::string fail_at_commit(std::string_view table, std::string_view event);

// Ends the server process `pid` and waits until it has gone.
void terminate_backend(Cluster& cluster, int pid);

// Whether the server process `pid` has gone, or goes within `limit`.
bool backend_gone_within(Cluster& cluster, int pid, std::chrono::milliseconds limit);

}  // namespace brindle::test
