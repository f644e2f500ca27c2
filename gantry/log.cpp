/*
 * Writes each log line whole: the text is built first, then written and flushed under one mutex,
 * so threads' lines do not mix.
 */
#include "gantry/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace gantry {

void log_line(std::string_view line) {
  static std::mutex mutex;
  std::string text = "gantry: ";
  for (char c : line) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;  // one line each
  text += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace gantry
