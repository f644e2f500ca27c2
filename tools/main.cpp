// brindle: moves soju users between soju PostgreSQL databases.
#include "command_line.hpp"
#include "report/exit_code.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    return brindle::cli::run_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brindle: internal error: %s\n", e.what());
    return brindle::cli::to_int(brindle::cli::ExitCode::database);
  }
}
