#include "support/files/file.h"

#include "support/core/path.h"
#include "support/logs/logs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ostrel::files {

namespace {

ostrel::Error pathError(std::string_view op, const std::string& path, int err) {
  return ostrel::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

std::string File::Name() const { return core::BaseName(path_); }

Result<Stat> File::GetStat() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return pathError("stat", path_, errno);
  Stat s;
  s.Name = core::BaseName(path_);
  s.Size = static_cast<std::int64_t>(st.st_size);
  s.Mode = static_cast<std::uint32_t>(st.st_mode);
  s.ModTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  s.IsDir = S_ISDIR(st.st_mode);
  return s;
}

bool File::IsDir() const {
  auto s = GetStat();
  return s && s->IsDir;
}

Result<std::string> File::AbsPath() const { return core::AbsPath(path_); }

std::vector<File> File::List() const {
  auto st = GetStat();
  if (!st || !st->IsDir) return {};
  auto abs = AbsPath();
  if (!abs) {
    logs::Error(abs.error());
    return {};
  }
  DIR* dir = ::opendir(abs->c_str());
  if (dir == nullptr) {
    logs::Error(pathError("open", *abs, errno));
    return {};
  }
  // Every name first, in the order the system returns them, then the files.
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        const int err = errno;
        ::closedir(dir);
        logs::Error(pathError("readdir", *abs, err));
        return {};
      }
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  const std::string prefix =
      core::IsPathSeparator(abs->back()) ? *abs : *abs + core::kPathSeparator;
  std::vector<File> files;
  files.reserve(names.size());
  for (const auto& name : names) files.emplace_back(prefix + name);
  return files;
}

}  // namespace ostrel::files
