// The launcher's side of the start lock: it holds "start.lock" open and
// locked for as long as it runs; the proxy ends once it can take the lock
// itself and delete the file (see lockfile.h).
#pragma once

#include "support/core/error.h"

#include <string>

namespace ostrel::platform {

/// An open, locked start-lock file. Closing it (destruction) releases the
/// lock; the descriptor is close-on-exec, so a started program never holds
/// the lock on the holder's behalf.
class StartLockHandle {
 public:
  explicit StartLockHandle(int fd) noexcept : fd_(fd) {}
  StartLockHandle(StartLockHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StartLockHandle& operator=(StartLockHandle&& other) noexcept;
  StartLockHandle(const StartLockHandle&) = delete;
  StartLockHandle& operator=(const StartLockHandle&) = delete;
  ~StartLockHandle();

  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

/// Opens `path` for reading and writing, creating it when missing and
/// keeping its content, and takes an exclusive lock without blocking: the
/// file cannot be deleted through TryDeleteStartLock while it is held. When
/// a proxy is deleting the file at this very moment, the file is made afresh.
/// Fails when the file cannot be opened or the lock cannot be taken (another
/// launcher holds it).
Result<StartLockHandle> HoldStartLock(const std::string& path);

}  // namespace ostrel::platform
