/*
 * Gives SIGINT, SIGTERM and SIGHUP by name and other signals by number, as "signal 3".
 */
#include "signal_names.hpp"

#include <csignal>

namespace brindle::cli {

std::string signal_name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
  }
  return "signal " + std::to_string(signal);
}

}  // namespace brindle::cli
