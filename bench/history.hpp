// The complete move of a user with a long message history, on soju's full
// schema (search column and its GIN index), against piping COPY of the same
// rows between the same two databases: on one server, or with the target on a
// second one, as between database hosts.
#pragma once

#include <string>

namespace brindle::bench {

struct HistoryBench {
  std::string server;         // libpq conninfo of the (source's) server, without dbname
  std::string target_server;  // the target's, when another; empty: the same
  std::string label;          // "durable server", "two servers (...)"
  std::string cli;            // the brindle program
  std::string out;            // folder for logs
  int messages = 1'000'000;
  int reps = 3;
  bool text_pipe = true;  // the text COPY pipe timed beside the binary one
};

void history_section(const HistoryBench& b);

}  // namespace brindle::bench
