// The forward migration written as a plain blocking libpq loop: the same
// statements, parameters, types and order as brindle::migrate::migrate_user,
// with nothing else around them. Two ways of sending each statement:
//   floor: PQexecParams, binary parameters and results (one round trip);
//   usual: PQprepare of an unnamed statement, then PQexecPrepared (two
//          round trips), as common client libraries send a text statement;
//   prepared: each statement prepared under a name on its first use, then
//          only PQexecPrepared (the floor for a prepared-statement cache).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::bench {

enum class SendStyle { floor, usual, prepared };

// One statement as sent: to which side, and its text.
struct SentStatement {
  bool to_source;
  std::string sql;
  int params;
  friend bool operator==(const SentStatement&, const SentStatement&) = default;
};

struct BlockingCounts {
  std::uint64_t statements = 0;
  std::uint64_t round_trips = 0;
};

// Moves `username`; throws std::runtime_error on the first failure (a
// missing user included). Records every statement in `trace` when given.
BlockingCounts blocking_migrate(PGconn* source, PGconn* target, const std::string& username, SendStyle style,
                                std::vector<SentStatement>* trace = nullptr);

}  // namespace brindle::bench
