// `gantry serve`: the HTTP server, the watcher and the signals on one event
// loop run by the configured number of threads.
#pragma once

#include "gantry/config.hpp"
#include "gantry/exit_code.hpp"

namespace gantry {

// Runs until SIGTERM or SIGINT. Prints "listening on http://HOST:PORT" on stdout once it accepts.
ExitCode serve(Config config);

}  // namespace gantry
