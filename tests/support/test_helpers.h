// Helpers for the support library's own tests: environment variables that
// are restored at scope end, and a temporary directory tree.
#pragma once

#include "platform/system.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace ostrel::supporttest {

/// `path` with every '/' turned into the platform's separator: what the path
/// helpers give back for a path written with '/'.
inline std::string Native(std::string path) {
  for (char& c : path) {
    if (c == '/') c = platform::PathSeparator();
  }
  return path;
}

/// An absolute path to use in tests: "/<rest>" on POSIX, "C:/<rest>" on Windows.
inline std::string AbsoluteRoot(const std::string& rest) {
  return (platform::VolumePrefixLength("C:") == 0 ? "/" : "C:/") + rest;
}

/// Sets (or, with nullopt, unsets) one environment variable and puts the old
/// value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    old_ = platform::GetEnv(name_);
    if (value) {
      platform::SetEnv(name_, *value);
    } else {
      platform::UnsetEnv(name_);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      platform::SetEnv(name_, *old_);
    } else {
      platform::UnsetEnv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

/// A fresh directory (canonical path, no trailing separator), removed with
/// everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "ostrel-%08x", static_cast<unsigned>(random()));
      std::error_code ec;
      if (!std::filesystem::create_directory(base / name, ec) || ec) continue;
      const std::u8string text = std::filesystem::canonical(base / name).u8string();
      path_.assign(text.begin(), text.end());
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  /// Creates the directory `rel` (with parents) and returns its path.
  std::string MakeDir(const std::string& rel) const {
    std::filesystem::create_directories(path_ + "/" + rel);
    return path_ + "/" + rel;
  }
  /// Writes `content` to the file `rel` and returns its path.
  std::string WriteFile(const std::string& rel, const std::string& content = "") const {
    std::ofstream(path_ + "/" + rel, std::ios::binary) << content;
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
};

}  // namespace ostrel::supporttest
