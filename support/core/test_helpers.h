// Helpers for the support library's own tests: environment variables that
// are restored at scope end, and a temporary directory tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace ostrel::supporttest {

/// Sets (or, with nullopt, unsets) one environment variable and puts the old
/// value back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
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
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = std::filesystem::canonical(pattern).string();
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
