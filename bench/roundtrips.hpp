// The default move of `brindle migrate` on soju's full schema (its history
// tables present, empty for the user) against the binary-COPY ceiling of the
// same rows, through the delaying relay: times, round trips on all
// connections, round trips in a row, and how they grow with the networks of
// a user of about the same rows; and a batch of many small users.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brindle::bench {

struct RoundTripBench {
  std::string server;  // libpq conninfo of the server, without dbname
  std::uint16_t port = 0;
  std::string label;  // "durable", "fsync=off"
  std::string cli;    // the brindle program
  std::string out;    // folder for logs
  int reps = 5;
  std::vector<int> delays_us{0, 2000, 10000};
  int batch_users = 200;
  int batch_delay_us = 2000;
  std::vector<int> batch_jobs{1, 4};
  int batch_reps = 3;
};

void roundtrips_section(const RoundTripBench& b);

}  // namespace brindle::bench
