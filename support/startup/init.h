// Start-up resolution of development mode and the application root, run as
// the first step of every program's main().
#pragma once

#include <string_view>

namespace ostrel::startup {

/// Second stage: in development mode, the module root of $PWD + "/build";
/// otherwise the parent of the directory holding the executable.
void refineRoot(std::string_view programName);

/// Both stages, in order. `argv0` is the program name as invoked.
void InitProcess(std::string_view argv0);

}  // namespace ostrel::startup
