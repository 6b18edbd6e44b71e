// The start lock: a file the launcher creates and holds with an exclusive lock
// while it waits for the proxy; the proxy ends once it can delete it.
#pragma once

#include "ground/errors/error.h"

#include <string>

namespace ostrel::platform {

/// Deletes `path` unless another process holds it. Fails, leaving the file in
/// place, when it does not exist or cannot be opened, or when another process
/// (another open file description) holds its lock. Never creates the file.
Result<void> TryDeleteStartLock(const std::string& path);

}  // namespace ostrel::platform
