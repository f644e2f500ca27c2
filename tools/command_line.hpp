// The program's command line: parses it, runs the command it names and
// returns the exit code. Errors of usage are reported through Output.
#pragma once

namespace brindle::cli {

int run_command_line(int argc, char** argv);

}  // namespace brindle::cli
