// gantry's command line: serve, hash-password, check-config.
#pragma once

namespace gantry {

int run_command_line(int argc, char** argv);

}  // namespace gantry
