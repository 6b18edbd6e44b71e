#include "platform/fileio.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace ostrel::platform {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " +
               error_code(err, boost::system::system_category()).message());
}

mode_t modeOf(FileAccess access) {
  switch (access) {
    case FileAccess::OwnerOnly:
      return 0600;
    case FileAccess::Readable:
      return 0644;
    case FileAccess::Executable:
      return 0755;
  }
  return 0600;
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads `fd` to its end in pieces of at most `chunk` bytes, handing each to
// `sink(data, n)`, which returns 0 to go on or an errno value to stop. Returns
// 0 at the end of the file, else the read's or the sink's errno value.
template <class Sink>
int readEach(int fd, std::size_t chunk, Sink sink) {
  std::vector<char> buf(chunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (int err = sink(buf.data(), static_cast<std::size_t>(n)); err != 0) return err;
  }
}

// Writes into a fresh temporary file beside `path` with `fill`, then renames
// it into place. `fill` returns 0 or an errno value.
template <class Fill>
Result<void> replaceWith(const std::string& path, FileAccess access, Fill fill) {
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  FdGuard fd(::mkstemp(name.data()));
  if (fd.get() < 0) return sysError("create", tmpl, errno);
  const std::string tmp(name.data());
  auto fail = [&](const std::string& op, int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return sysError(op, tmp, err);
  };
  if (::fchmod(fd.get(), modeOf(access)) != 0) return fail("chmod", errno);
  if (int err = fill(fd.get()); err != 0) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysError("rename", path, err);
  }
  // Make the rename itself durable.
  FdGuard dir(::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access) {
  return replaceWith(path, access,
                     [&](int fd) { return writeAll(fd, data.data(), data.size()) ? 0 : errno; });
}

Result<void> CopyFileAtomic(const std::string& destination, const std::string& source,
                            FileAccess access) {
  FdGuard in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return sysError("open", source, errno);
  return replaceWith(destination, access, [&](int fd) {
    return readEach(in.get(), 64 * 1024, [&](const char* data, std::size_t n) {
      return writeAll(fd, data, n) ? 0 : errno;
    });
  });
}

// A rename replaces a file that readers hold open; they keep the old one.
Result<void> InstallFile(const std::string& destination, const std::string& source,
                         FileAccess access) {
  return CopyFileAtomic(destination, source, access);
}

Result<void> ReadFileChunks(const std::string& path, std::size_t chunk,
                            const std::function<void(std::string_view)>& sink) {
  FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", path, errno);
  const int err = readEach(fd.get(), chunk, [&](const char* data, std::size_t n) {
    sink(std::string_view(data, n));
    return 0;
  });
  if (err != 0) return sysError("read", path, err);
  return {};
}

Result<void> AppendFile(const std::string& path, std::string_view data) {
  FdGuard fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return sysError("open", path, errno);
  if (!writeAll(fd.get(), data.data(), data.size())) {
    const int err = errno;
    ::close(fd.release());
    ::unlink(path.c_str());
    return sysError("write", path, err);
  }
  return {};
}

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

namespace {

Error pathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  FileStatus s;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.isDir = S_ISDIR(st.st_mode);
  return s;
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return pathError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        return pathError("readdir", path, err);
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace ostrel::platform
