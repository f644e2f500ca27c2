// gantry: the web service of soju bouncer operators.
#include "gantry/command_line.hpp"
#include "gantry/exit_code.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  try {
    return gantry::run_command_line(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gantry: internal error: %s\n", e.what());
    return gantry::to_int(gantry::ExitCode::failure);
  }
}
