// Process facts that differ between platforms.
#pragma once

#include "support/core/error.h"

#include <string>

namespace ostrel::platform {

/// The path of the running executable as the system reports it.
Result<std::string> ExecutablePath();

/// The current working directory.
Result<std::string> CurrentDirectory();

}  // namespace ostrel::platform
