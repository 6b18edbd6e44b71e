#include "platform/lockfile.h"

#include "platform/win32.h"

#include <windows.h>

namespace ostrel::platform {

// The launcher holds the file open without delete sharing, so the delete
// fails with a sharing violation for as long as it runs.
Result<void> TryDeleteStartLock(const std::string& path) {
  if (::DeleteFileW(win32::Widen(path).c_str())) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED) {
    return Error("remove " + path + ": the file is in use by another process");
  }
  return win32::SystemError("remove " + path, err);
}

}  // namespace ostrel::platform
