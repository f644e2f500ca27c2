// Runs a program to completion and captures what it wrote, for tests that
// drive a real binary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::test {

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;     // everything written to stdout
  std::string err;     // everything written to stderr
};

struct ProcessOptions {
  std::string input;  // written to the program's stdin, which is then closed
  // Environment changes on top of this process's environment: a value sets
  // the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

// Starts argv[0] (a path; no PATH search) and waits for it. Throws
// std::runtime_error if it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace brindle::test
