// A thin file object that can list a directory (used by the launcher).
#pragma once

#include "ground/errors/error.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::files {

struct Stat {
  std::string Name;
  std::int64_t Size = 0;
  std::uint32_t Mode = 0;
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const noexcept { return path_; }
  /// Last element of the path; trailing separators ignored; "." when empty.
  std::string Name() const;
  Result<Stat> GetStat() const;
  bool IsDir() const;
  /// Absolute, cleaned form of the path.
  Result<std::string> AbsPath() const;
  /// Entries of the directory (absolute paths), in the system's order; an
  /// empty list on any failure (stat/not-a-directory failures are not logged).
  std::vector<File> List() const;

 private:
  std::string path_;
};

inline File NewFile(std::string path) { return File(std::move(path)); }

}  // namespace ostrel::files
