#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace ostrel::testing {

namespace {

std::vector<std::string> childEnvironment(const ProcessOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : o.unsetEnv) env.erase(name);
  for (const auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A started child and the parent's ends of its pipes (-1 where there is
// none); `error` is the error number of a spawn that failed, which leaves no
// pipe open.
struct Spawned {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
  int error = 0;
};

// Starts `program` with its standard output and error on pipes, and its
// standard input on a pipe when `pipeStdin` (from /dev/null otherwise).
Spawned spawnPiped(const std::string& program, const std::vector<std::string>& args,
                   const ProcessOptions& options, bool pipeStdin) {
  int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
  if ((pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) || ::pipe2(outPipe, O_CLOEXEC) != 0 ||
      ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipeStdin) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  // A Windows program runs under wine, through the project's own runner.
  const bool windows = program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0 &&
                       IsWindowsProgramFile(program);
  const std::string runner = std::string(OSTREL_SOURCE_DIR) + "/cmake/wine-run.sh";
  std::vector<std::string> argv;
  if (windows) argv.push_back(runner);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto envStrings = childEnvironment(options);
  auto cargv = cStrings(argv);
  auto cenv = cStrings(envStrings);
  Spawned child;
  child.error = ::posix_spawn(&child.pid, argv[0].c_str(), &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  if (pipeStdin) ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (child.error != 0) {
    if (pipeStdin) ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    child.pid = -1;
    return child;
  }
  child.in = inPipe[1];
  child.out = outPipe[0];
  child.err = errPipe[0];
  return child;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  const Spawned child = spawnPiped(program, args, options, true);
  ProcessResult result;
  if (child.error != 0) {
    result.err = std::string("spawn failed: ") + std::strerror(child.error);
    return result;
  }
  const pid_t pid = child.pid;
  const int outFd = child.out;
  const int errFd = child.err;

  // Feed stdin and drain stdout/stderr together so no pipe fills up.
  std::size_t written = 0;
  int inFd = child.in;
  if (options.stdinData.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int openOut = 2;
  bool outOpen = true, errOpen = true;
  while (openOut > 0 || inFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {outFd, POLLIN, 0};
    if (errOpen) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w =
            ::write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == options.stdinData.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, r);
      } else {
        if (fds[i].fd == outFd)
          outOpen = false;
        else
          errOpen = false;
        --openOut;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(outFd);
  ::close(errFd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const ProcessOptions& options) {
  const Spawned child = spawnPiped(program, args, options, false);
  if (child.error != 0) {
    throw std::runtime_error("spawn " + program + " failed: " + std::strerror(child.error));
  }
  pid_ = child.pid;
  outFd_ = child.out;
  errFd_ = child.err;
  // Drain both pipes all the time: a child whose log pipe is full would
  // block in its own writes.
  reader_ = std::thread([this] { drain(); });
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::milliseconds(5000));
  }
  // Something the child started may still hold its pipes open; once the
  // pipes are quiet the reader stops anyway.
  stopping_ = true;
  if (reader_.joinable()) reader_.join();
}

void Child::drain() {
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const Reading reading = outReading_.load();
    const Reading errReading = errReading_.load();
    if (reading == Reading::Closed && outOpen) {
      ::close(outFd_);
      outFd_ = -1;
      outOpen = false;
      std::lock_guard lock(mu_);
      outEof_ = true;
      changed_.notify_all();
    }
    if (errReading == Reading::Closed && errOpen) {
      ::close(errFd_);
      errFd_ = -1;
      errOpen = false;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (outOpen && reading != Reading::Paused) fds[n++] = {outFd_, POLLIN, 0};
    if (errOpen && errReading != Reading::Paused) fds[n++] = {errFd_, POLLIN, 0};
    const int ready = ::poll(fds, n, 200);
    if (ready < 0 && errno != EINTR) break;
    if (ready == 0 && stopping_) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[65536];
      const bool isOut = fds[i].fd == outFd_;
      const bool slow = (isOut ? reading : errReading) == Reading::Slow;
      ssize_t r = ::read(fds[i].fd, buf, slow ? 97 : sizeof buf);
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mu_);
      if (r > 0) {
        (isOut ? outBuf_ : errBuf_).append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (isOut) {
          outOpen = false;
          outEof_ = true;
        } else {
          errOpen = false;
        }
      }
      changed_.notify_all();
    }
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  std::lock_guard lock(mu_);
  outEof_ = true;
  changed_.notify_all();
}

void Child::SetStdoutReading(Reading mode) { outReading_.store(mode); }
void Child::SetStderrReading(Reading mode) { errReading_.store(mode); }

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = outBuf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outBuf_.substr(0, nl);
      outBuf_.erase(0, nl + 1);
      return line;
    }
    if (outEof_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (outBuf_.find('\n') == std::string::npos) return std::nullopt;
    }
  }
}

std::optional<std::string> Child::WaitForLine(const std::string& prefix,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
}

std::string Child::Stderr() {
  std::lock_guard lock(mu_);
  return errBuf_;
}

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return errBuf_.find(text) != std::string::npos; });
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

bool Child::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

bool IsWindowsProgramFile(const std::string& path) {
  char magic[2] = {};
  std::ifstream(path, std::ios::binary).read(magic, 2);
  return magic[0] == 'M' && magic[1] == 'Z';
}

}  // namespace ostrel::testing
