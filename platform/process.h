// Starting another program that shares the caller's console: the launcher's
// way of running the proxy.
#pragma once

#include "ground/errors/error.h"

#include <string>
#include <vector>

namespace ostrel::platform {

/// Starts the program at `path` with `args` (its argv[0] is `path` itself)
/// and waits until it ends. The child inherits the caller's standard input,
/// output and error (the same streams), its environment and its working
/// directory; descriptors opened close-on-exec stay with the caller. A
/// caller that ignores broken pipes for itself does not hand that on: the
/// child starts with SIGPIPE's default action.
///
/// While it waits, the termination requests SIGINT, SIGTERM and SIGHUP that
/// reach the caller are passed on to the child instead of ending the caller,
/// so that stopping the caller stops the child and the caller still returns
/// normally once the child has gone. The caller's handlers are restored
/// before returning.
///
/// Returns the child's exit status (128 + the signal number when a signal
/// ended it), or an error naming the program and the system's reason when
/// it could not be started (missing, a directory, not executable).
///
/// On Windows the console's Ctrl-C and Ctrl-Break reach the child directly
/// (it shares the console); the caller ignores them while it waits.
Result<int> RunProgram(const std::string& path, const std::vector<std::string>& args);

/// The Windows command line for `args` (the program first): each argument
/// quoted so that the C runtime's and the system's command-line splitting
/// give back exactly `args`, empty ones, spaces, quotes and backslashes
/// included.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace ostrel::platform
