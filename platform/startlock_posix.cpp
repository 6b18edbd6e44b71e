#include "platform/startlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace ostrel::platform {

namespace {

Error systemError(const std::string& what, int err) {
  return Error(what + ": " + error_code(err, boost::system::system_category()).message());
}

// How often a file that a proxy is deleting right now is made afresh before
// giving up, and the pause between tries; a delete holds the lock only for
// the moment it takes to unlink the file.
constexpr int kAttempts = 20;
constexpr auto kPause = std::chrono::milliseconds(10);

}  // namespace

StartLockHandle& StartLockHandle::operator=(StartLockHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

StartLockHandle::~StartLockHandle() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<StartLockHandle> HoldStartLock(const std::string& path) {
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPause);
    // Close-on-exec: a started program that inherited the descriptor would
    // keep the lock after the launcher is gone, and its proxy would never
    // learn that.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return systemError("open " + path, errno);
    StartLockHandle handle(fd);
    // Exclusive: the proxy's watcher deletes the file only once it can take
    // this lock itself, that is once the launcher holding it is gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      last = systemError("lock " + path, err);
      if (err == EWOULDBLOCK || err == EINTR) continue;  // a delete in progress, or another holder
      return last;
    }
    // A proxy may have unlinked the file between our open and our lock; a
    // lock on a file that no longer has this name guards nothing.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) return systemError("stat " + path, errno);
    if (::stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return handle;
    }
    last = Error("lock " + path + ": the file was deleted while it was being locked");
  }
  return last;
}

}  // namespace ostrel::platform
