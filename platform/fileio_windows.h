// The directory walk of the Windows file backend with its step replaceable,
// so that tests can make FindNextFileW fail midway.
#pragma once

#include "ground/errors/error.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ostrel::platform::win32 {

/// Stands in for FindNextFileW: false on failure, the reason in GetLastError().
using FindNextFunction = std::function<bool(HANDLE, WIN32_FIND_DATAW*)>;

/// ListDirectory with `findNext` taking the next entry.
Result<std::vector<std::string>> ListDirectoryWith(const std::string& path,
                                                   const FindNextFunction& findNext);

}  // namespace ostrel::platform::win32
