#include "memory.hpp"

#include "db.hpp"

#include "migrate/tables.hpp"

#include <fmt/core.h>

#include <malloc.h>

#include <fstream>
#include <stdexcept>

namespace brindle::bench {

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// Restarts the kernel's peak-RSS mark (VmHWM) at the current RSS.
void reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void reseed(Db& source, Db& target, const Shape& shape) {
  truncate_soju_tables(source);
  truncate_soju_tables(target);
  seed_users(source, std::string(shape.name) + "-", 1, shape);
  // Let the seeding connections' buffers settle before anything is measured.
  malloc_trim(0);
}

}  // namespace

ResultSize channel_read_size(const std::string& conninfo, const std::string& username) {
  Db db(conninfo);
  const std::string net = db.scalar(
      "SELECT n.id FROM \"Network\" n JOIN \"User\" u ON n.\"user\" = u.id WHERE u.username = $1 "
      "ORDER BY n.id LIMIT 1",
      {username});
  // The copier's read, sent as the library sends it: binary results.
  const char* sql = migrate::tables::channel.read_sql.data();
  const char* value = net.c_str();
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  ResultPtr r =
      checked(PQexecParams(db.get(), sql, 1, nullptr, &value, nullptr, nullptr, 1), db.get(), "channel read");
  ResultSize size;
  size.libpq_bytes = heap_in_use() - before;
  size.rows = static_cast<std::size_t>(PQntuples(r.get()));
  const int columns = PQnfields(r.get());
  for (std::size_t row = 0; row < size.rows; ++row) {
    // DataRow: type byte, length, column count, then a length and the bytes per value.
    size.wire_bytes += 1 + 4 + 2;
    for (int c = 0; c < columns; ++c) {
      const std::size_t len = PQgetisnull(r.get(), static_cast<int>(row), c) != 0
                                  ? 0
                                  : static_cast<std::size_t>(PQgetlength(r.get(), static_cast<int>(row), c));
      size.wire_bytes += 4 + len;
      size.value_bytes += len;
    }
  }
  return size;
}

int memory_child(const Pair& pair, const Shape& big, int big_repeats, const Shape& small, int small_repeats) {
  Db source(pair.source);
  Db target(pair.target);
  AsyncPair clients(pair);

  // One migration first, so that one-time allocations (libpq's buffers,
  // Asio's reactor) are in the baseline and not taken for growth.
  reseed(source, target, small);
  clients.migrate(std::string(small.name) + "-1");
  malloc_trim(0);
  fmt::print("baseline {} {}\n", status_kib("VmRSS"), heap_in_use());

  for (int i = 1; i <= big_repeats; ++i) {
    reseed(source, target, big);
    reset_peak();
    clients.migrate(std::string(big.name) + "-1");
    fmt::print("big {} {} {} {}\n", i, status_kib("VmHWM"), status_kib("VmRSS"), heap_in_use());
    std::fflush(stdout);
  }
  for (int i = 1; i <= small_repeats; ++i) {
    reseed(source, target, small);
    clients.migrate(std::string(small.name) + "-1");
    fmt::print("small {} {} {}\n", i, status_kib("VmRSS"), heap_in_use());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace brindle::bench
