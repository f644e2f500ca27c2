// The complete move of a user with a long message history, on soju's full
// schema (search column and its GIN index), against piping COPY of the same
// rows between the same two databases.
#pragma once

#include <string>

namespace brindle::bench {

struct HistoryBench {
  std::string server;  // libpq conninfo of the server, without dbname
  std::string label;   // "durable", "fsync=off"
  std::string cli;     // the brindle program
  std::string out;     // folder for logs
  int messages = 1'000'000;
  int reps = 3;
};

void history_section(const HistoryBench& b);

}  // namespace brindle::bench
