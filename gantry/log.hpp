// gantry's log: one line per event on stderr (the journal adds the time).
// Safe from any thread. Never given a secret.
#pragma once

#include <string_view>

namespace gantry {

void log_line(std::string_view line);

}  // namespace gantry
