// Memory while moving users: the process's resident memory and heap in use
// around migrations, and the size of the largest result a migration reads.
#pragma once

#include "measure.hpp"
#include "seed.hpp"

#include <cstddef>
#include <string>

namespace brindle::bench {

// The result of one read: its rows, its size as the server sent it (binary
// DataRow messages), the bytes of its values alone, and the heap libpq uses
// to hold it.
struct ResultSize {
  std::size_t rows = 0;
  std::size_t wire_bytes = 0;
  std::size_t value_bytes = 0;
  std::size_t libpq_bytes = 0;
};

// Sizes the channel read of the first network of `username`.
ResultSize channel_read_size(const std::string& conninfo, const std::string& username);

// Entry point of the child process the benchmark starts for memory: moves a
// `big` user `big_repeats` times, then a `small` user `small_repeats` times,
// on the same two connections, reseeding the source before each migration.
// Prints one line per sample on stdout:
//   baseline <rss KiB> <heap bytes>
//   big <i> <peak KiB> <rss KiB> <heap bytes>
//   small <i> <rss KiB> <heap bytes>
int memory_child(const Pair& pair, const Shape& big, int big_repeats, const Shape& small, int small_repeats);

}  // namespace brindle::bench
