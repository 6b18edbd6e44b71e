// The launcher's side of the start lock: it holds "start.lock" open and
// locked for as long as it runs; the proxy ends once it can take the lock
// itself and delete the file (see lockfile.h).
#pragma once

#include "ground/errors/error.h"

#include <cstdint>
#include <string>

namespace ostrel::platform {

/// An open, locked start-lock file. Closing it (destruction) releases the
/// lock; the descriptor is close-on-exec, so a started program never holds
/// the lock on the holder's behalf.
class StartLockHandle {
 public:
  /// The system's handle of the open file: a descriptor on POSIX, a file
  /// HANDLE on Windows; -1 for none.
  using Native = std::intptr_t;

  explicit StartLockHandle(Native handle) noexcept : handle_(handle) {}
  StartLockHandle(StartLockHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  StartLockHandle& operator=(StartLockHandle&& other) noexcept;
  StartLockHandle(const StartLockHandle&) = delete;
  StartLockHandle& operator=(const StartLockHandle&) = delete;
  ~StartLockHandle();

  Native native() const noexcept { return handle_; }

 private:
  Native handle_ = -1;
};

/// Opens `path` for reading and writing, creating it when missing and
/// keeping its content, so that it cannot be deleted through
/// TryDeleteStartLock while it is held. On POSIX that is an exclusive lock
/// taken without blocking (when a proxy is deleting the file at this very
/// moment, the file is made afresh; another launcher's lock makes it fail);
/// on Windows it is the sharing of the open handle, which lets others read
/// and write the file but not delete or rename it. Fails when the file
/// cannot be opened.
Result<StartLockHandle> HoldStartLock(const std::string& path);

}  // namespace ostrel::platform
