#include "platform/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

extern char** environ;

namespace ostrel::platform {

namespace {

constexpr std::array<int, 3> kPassedOn = {SIGINT, SIGTERM, SIGHUP};

// The child that termination requests go to while the caller waits; 0 when
// there is none. Read from the signal handler, hence lock-free.
std::atomic<pid_t> passOnTo{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void passOn(int sig) {
  const int saved = errno;
  const pid_t pid = passOnTo.load();
  if (pid > 0) ::kill(pid, sig);
  errno = saved;
}

Error systemError(const std::string& what, int err) {
  return Error(what + ": " + error_code(err, boost::system::system_category()).message());
}

// Installs the passing-on handler for the requests the caller does not
// ignore (an ignored one, e.g. SIGHUP under nohup, stays ignored for the
// child too) and puts back what was there before when it goes.
class PassOnHandlers {
 public:
  PassOnHandlers() {
    ::sigemptyset(&caught_);
    for (std::size_t i = 0; i < kPassedOn.size(); ++i) {
      ::sigaction(kPassedOn[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler == SIG_IGN) continue;
      struct sigaction sa {};
      sa.sa_handler = passOn;
      sa.sa_flags = SA_RESTART;
      ::sigemptyset(&sa.sa_mask);
      ::sigaction(kPassedOn[i], &sa, nullptr);
      ::sigaddset(&caught_, kPassedOn[i]);
    }
  }
  ~PassOnHandlers() {
    for (std::size_t i = 0; i < kPassedOn.size(); ++i) {
      if (::sigismember(&caught_, kPassedOn[i]) == 1) {
        ::sigaction(kPassedOn[i], &previous_[i], nullptr);
      }
    }
  }
  PassOnHandlers(const PassOnHandlers&) = delete;
  PassOnHandlers& operator=(const PassOnHandlers&) = delete;

  /// The signals that now have the handler; the child gets their default
  /// action back.
  const sigset_t& caught() const { return caught_; }

 private:
  std::array<struct sigaction, kPassedOn.size()> previous_{};
  sigset_t caught_;
};

// Waits for the child to end without reaping it, so that its process id
// cannot be reused while a handler may still send to it.
void waitUnreaped(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<int> RunProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argvText;
  argvText.reserve(args.size() + 1);
  argvText.push_back(path);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvText.size() + 1);
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The requests stay blocked until the child's id is known, so none that
  // arrives during the start is lost: it is passed on once they are unblocked.
  sigset_t requests;
  ::sigemptyset(&requests);
  for (int sig : kPassedOn) ::sigaddset(&requests, sig);
  sigset_t previousMask;
  ::pthread_sigmask(SIG_BLOCK, &requests, &previousMask);
  PassOnHandlers handlers;

  // The child starts with the default action of what the caller catches, and
  // of SIGPIPE, which a caller may ignore for itself (IgnoreBrokenPipe).
  sigset_t defaults = handlers.caught();
  ::sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setsigmask(&attr, &previousMask);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return systemError("start " + path, rc);
  }

  // A request from a terminal reaches the whole process group, so the child
  // may get it twice; ending on the first is what programs do anyway.
  passOnTo.store(pid);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  waitUnreaped(pid);
  passOnTo.store(0);
  return reap(pid);
}

}  // namespace ostrel::platform
