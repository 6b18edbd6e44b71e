// Process facts that differ between platforms.
#pragma once

#include "support/core/error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

/// The path of the running executable as the system reports it.
Result<std::string> ExecutablePath();

/// The program's command-line arguments, the program's name first, in UTF-8:
/// `argv` itself on POSIX; on Windows the system's wide command line (the C
/// runtime's `argv` is in the ANSI code page, which loses characters).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

/// The current working directory.
Result<std::string> CurrentDirectory();

/// The value of an environment variable (in UTF-8), or nothing when unset.
std::optional<std::string> GetEnv(std::string_view name);

/// Sets an environment variable of this process (and of the programs it
/// starts afterwards); with `overwrite` false an existing value stays.
void SetEnv(std::string_view name, std::string_view value, bool overwrite = true);

/// Removes an environment variable of this process.
void UnsetEnv(std::string_view name);

}  // namespace ostrel::platform
