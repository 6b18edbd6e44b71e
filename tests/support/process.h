// Running the built programs from tests: real processes with captured output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

/// A long-running child process (a gateway, an origin, the proxy) whose
/// standard output is read line by line and whose standard error is collected.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const ProcessOptions& options = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  /// The next line of standard output (without the line feed), or nothing
  /// when the stream ended or `timeout` passed.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  /// Waits for a stdout line that starts with `prefix`; returns the rest.
  std::optional<std::string> WaitForLine(const std::string& prefix,
                                         std::chrono::milliseconds timeout);
  /// Everything the child wrote to standard error so far.
  std::string Stderr();
  /// Waits until standard error holds `text`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  /// How the child's standard output or error is read from now on (both are
  /// drained all the time unless told otherwise). Paused keeps the pipe open
  /// but unread, so it fills up; Closed closes the reading end; Slow reads a
  /// little at a time.
  enum class Reading { Normal, Paused, Slow, Closed };
  void SetStdoutReading(Reading mode);
  void SetStderrReading(Reading mode);
  /// Sends a signal.
  void Signal(int sig);
  /// Waits for the child to end; its exit status, or -1 (signal, time-out).
  int Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  void drain();  // the reader thread: collects both streams until they end
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string outBuf_;
  std::string errBuf_;
  bool outEof_ = false;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  std::atomic<Reading> outReading_{Reading::Normal};
  std::atomic<Reading> errReading_{Reading::Normal};
  bool exited_ = false;
  int status_ = -1;
};

/// True when `path` is a Windows program (RunProcess and Child run those
/// under wine).
bool IsWindowsProgramFile(const std::string& path);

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
