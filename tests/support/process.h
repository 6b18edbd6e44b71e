// Running the built programs from tests: real processes with captured output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct ProcessOptions {
  std::string cwd;                           // empty: the test's own
  std::map<std::string, std::string> env;    // set on top of the test's environment
  std::vector<std::string> unsetEnv;         // removed from it
  std::string stdinData;                     // written to the child's standard input
  std::chrono::milliseconds timeout{20000};  // the child is killed after this
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or the time-out
  bool timedOut = false;
  std::string out;
  std::string err;
};

/// Runs `program` with `args` (argv[0] is `program` itself) and waits for it.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

/// Path of a built program, e.g. BinPath("ostrel-win").
std::string BinPath(const std::string& name);

/// A fresh temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ostrel::testing
