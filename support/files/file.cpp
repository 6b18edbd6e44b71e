/*
 * Wraps a path and asks the platform layer about it on each GetStat call, caching nothing; List
 * builds on that and on the absolute path.
 */
#include "support/files/file.h"

#include "support/core/path.h"
#include "support/logs/logs.h"

#include "platform/fileio.h"

namespace ostrel::files {

std::string File::Name() const { return core::BaseName(path_); }

Result<Stat> File::GetStat() const {
  auto st = platform::StatPath(path_);
  if (!st) return st.error();
  Stat s;
  s.Name = core::BaseName(path_);
  s.Size = st->size;
  s.Mode = st->mode;
  s.ModTime = st->modTime;
  s.IsDir = st->isDir;
  return s;
}

bool File::IsDir() const {
  auto s = GetStat();
  // A failed stat reads as false, so a missing path and a plain file look alike here.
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
  // Every name first, in the order the system returns them, then the files.
  auto names = platform::ListDirectory(*abs);
  if (!names) {
    logs::Error(names.error());
    return {};
  }
  // A root such as "/" already ends in a separator: "/" gives "/a", while "/tmp" gives "/tmp/a".
  const std::string prefix =
      core::IsPathSeparator(abs->back()) ? *abs : *abs + core::PathSeparator();
  std::vector<File> files;
  files.reserve(names->size());
  for (const auto& name : *names) files.emplace_back(prefix + name);
  return files;
}

}  // namespace ostrel::files
