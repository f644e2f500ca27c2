// gantry's exit codes, as the brindle program's: 0 success, 1 a failure at
// run time, 2 a usage or configuration error.
#pragma once

namespace gantry {

enum class ExitCode : int {
  ok = 0,
  failure = 1,  // could not listen, open the audit log, or hash
  usage = 2,    // bad command line or configuration
};

inline int to_int(ExitCode c) noexcept { return static_cast<int>(c); }

inline constexpr const char* exit_codes_help =
    "Exit codes:\n"
    "  0  success (serve: stopped by SIGTERM or SIGINT)\n"
    "  1  a failure at run time (cannot listen, open the audit log, or hash)\n"
    "  2  usage error, or a configuration that is not valid\n";

}  // namespace gantry
