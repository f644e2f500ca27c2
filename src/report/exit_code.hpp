// The program's exit codes.
#pragma once

namespace brindle::cli {

enum class ExitCode : int {
  ok = 0,
  database = 1,  // a database error (connecting, a statement, a commit)
  usage = 2,     // bad command line
  user_not_found = 3,
  network_not_found = 4,
  refused = 5,       // verification failed, or rows would be left behind
  batch_failed = 6,  // some users of a batch failed
};

inline int to_int(ExitCode c) noexcept { return static_cast<int>(c); }

// The list shown at the end of every --help.
inline constexpr const char* exit_codes_help =
    "Exit codes:\n"
    "  0  success\n"
    "  1  a database error\n"
    "  2  usage error\n"
    "  3  user not found\n"
    "  4  network not found\n"
    "  5  verification failed, or rows would be left behind (see --allow-left-behind)\n"
    "  6  some users of a batch failed\n"
    "  129  interrupted by SIGHUP\n"
    "  130  interrupted by SIGINT\n"
    "  143  interrupted by SIGTERM\n";

}  // namespace brindle::cli
