// The running program's simulated world, steered through its control socket.
#pragma once

#include <string>

namespace uitest {

// One command line to the control socket at `socketPath`; its answer line
// ("no connection" when the socket does not answer).
std::string SimCommand(const std::string& socketPath, const std::string& line);

}  // namespace uitest
