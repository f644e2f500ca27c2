// Signals as reports name them, and the exit codes they lead to.
#pragma once

#include <string>

namespace brindle::cli {

// "SIGINT", "SIGTERM", "SIGHUP".
std::string signal_name(int signal);

// The exit code for a signal: 128 + its number.
inline int signal_exit_code(int signal) noexcept { return 128 + signal; }

}  // namespace brindle::cli
