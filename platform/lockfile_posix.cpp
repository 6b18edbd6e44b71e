#include "platform/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::platform {

namespace {

Error systemError(const std::string& what, int err) {
  return Error(what + ": " + error_code(err, boost::system::system_category()).message());
}

}  // namespace

Result<void> TryDeleteStartLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("remove " + path, errno);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return Error("remove " + path + ": the file is in use by another process");
    return systemError("remove " + path, err);
  }
  // Unlinked while we hold the lock, so the launcher cannot take it in between.
  Result<void> result;
  if (::unlink(path.c_str()) != 0) result = systemError("remove " + path, errno);
  ::close(fd);
  return result;
}

}  // namespace ostrel::platform
