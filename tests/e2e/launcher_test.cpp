// The launcher run as a real process from a directory of its own, next to
// stand-in proxy programs that record what they were given.
#include "platform/lockfile.h"
#include "tests/e2e/system.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/regex.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

extern char** environ;

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ProcessOptions;
using testing::RunProcess;
using testing::TempDir;

// A stand-in proxy: appends what it sees to $LAUNCHER_RECORD, one fact a
// line, answers on its standard streams, and (with $LAUNCHER_HOLD) keeps
// running until that file exists.
const char* const kStandIn = R"SH(#!/bin/sh
rec="$LAUNCHER_RECORD"
{
  echo "program $0"
  echo "cwd $(pwd -P)"
  echo "env $LAUNCHER_PROBE"
  for a in "$@"; do echo "arg [$a]"; done
  if [ ! -e start.lock ]; then echo "lock none"
  elif flock -n start.lock true; then echo "lock free"
  else echo "lock held"; fi
} >> "$rec"
echo "to stdout"
echo "to stderr" >&2
if read -r line; then echo "stdin [$line]" >> "$rec"; fi
if [ -n "$LAUNCHER_HOLD" ]; then
  trap 'echo "signal TERM" >> "$rec"; exit 0' TERM
  echo "ready $$" >> "$rec"
  while [ ! -e "$LAUNCHER_HOLD" ]; do sleep 0.05; done
fi
exit 7
)SH";

const boost::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(work_);
    launcher_ = bin_ + "/ostrel-bootstrap";
    std::filesystem::copy_file(testing::BinPath("ostrel-bootstrap"), launcher_);
  }

  void standIn(const std::string& name, mode_t mode = 0755) {
    const std::string path = bin_ + "/" + name;
    std::ofstream(path) << kStandIn;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  ProcessOptions options() const {
    ProcessOptions o;
    o.cwd = work_;  // not the launcher's own directory
    o.env = {{"LAUNCHER_RECORD", record_}, {"LAUNCHER_PROBE", "probe value"}};
    o.unsetEnv = {"BRINXROOT", "LAUNCHER_HOLD"};
    return o;
  }

  testing::ProcessResult run(const std::vector<std::string>& args, std::string stdinData = "") {
    ProcessOptions o = options();
    o.stdinData = std::move(stdinData);
    return RunProcess(launcher_, args, o);
  }

  std::string record() const {
    std::ifstream in(record_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The stand-in's process id once it reports that it waits.
  pid_t waitReady() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    boost::smatch m;
    static const boost::regex ready(R"(ready (\d+)\n)");
    for (;;) {
      const std::string text = record();
      if (boost::regex_search(text, m, ready)) return std::stoi(m[1].str());
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The launcher's log lines without their date and time; a line not in the
  // logger's form fails the test.
  static std::vector<std::string> logMessages(const std::string& err) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < err.size()) {
      const std::size_t end = err.find('\n', start);
      const std::string line = err.substr(start, end == std::string::npos ? end : end - start + 1);
      boost::smatch m;
      EXPECT_TRUE(boost::regex_match(line, m, kLogLine)) << line;
      out.push_back(m.size() > 1 ? m[1].str() : line);
      start = end == std::string::npos ? err.size() : end + 1;
    }
    return out;
  }

  TempDir dir_;
  const std::string bin_ = dir_.file("bin");
  const std::string work_ = dir_.file("work");
  const std::string record_ = dir_.file("record");
  std::string launcher_;
};

TEST_F(Launcher, StartsTheNewestProgramWithEverythingOfItsOwn) {
  standIn("ostrel-win-v1.9.exe");
  standIn("ostrel-win-v1.10.exe");
  standIn("ostrel-win-v1.2.exe");
  auto r = run({"start", "two words", "", "--x=1"}, "typed line\n");
  EXPECT_EQ(r.exitCode, 0);  // whatever the program's status (7)
  EXPECT_EQ(r.out, "to stdout\n");
  EXPECT_EQ(r.err, "to stderr\n");
  const std::string work = std::filesystem::canonical(work_).string();
  EXPECT_EQ(record(), "program " + bin_ + "/ostrel-win-v1.10.exe\n" +  //
                          "cwd " + work + "\n" +                       //
                          "env probe value\n"
                          "arg [start]\n"
                          "arg [two words]\n"
                          "arg []\n"
                          "arg [--x=1]\n"
                          "lock held\n"
                          "stdin [typed line]\n");
  // The lock lies in the working directory and is let go with the launcher.
  EXPECT_FALSE(std::filesystem::exists(bin_ + "/start.lock"));
  EXPECT_TRUE(platform::TryDeleteStartLock(work_ + "/start.lock"));
}

TEST_F(Launcher, OnlyAFirstArgumentStartMakesTheLock) {
  standIn("ostrel-win-v1.0.exe");
  const std::vector<std::vector<std::string>> cases = {{"stop"}, {}, {"x", "start"}, {"Start"}};
  for (const auto& args : cases) {
    std::filesystem::remove(record_);
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    std::string want = "";
    for (const auto& a : args) want += "arg [" + a + "]\n";
    const std::string got = record();
    EXPECT_NE(got.find("env probe value\n" + want + "lock none\n"), std::string::npos) << got;
    EXPECT_FALSE(std::filesystem::exists(work_ + "/start.lock"));
  }
}

TEST_F(Launcher, NamesOutsideThePatternAreNeverStarted) {
  for (const char* name : {"OSTREL-WIN-V2.0.EXE", "ostrel-win-v2.0.exe.bak",
                           "ostrel-win-v2.0-beta.exe", "ostrel-win-v.exe"}) {
    standIn(name);
  }
  auto none = run({"start"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(logMessages(none.err),
            std::vector<std::string>{"boot failed: can not find executable file"});
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(std::filesystem::exists(record_));

  standIn("ostrel-win-v1.0.exe");
  auto one = run({});
  EXPECT_EQ(one.exitCode, 0);
  EXPECT_EQ(record().rfind("program " + bin_ + "/ostrel-win-v1.0.exe\n", 0), 0u) << record();
}

TEST_F(Launcher, EmptyDirectoryStartsNothing) {
  auto r = run({"start", "x"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(logMessages(r.err),
            std::vector<std::string>{"boot failed: can not find executable file"});
  EXPECT_FALSE(std::filesystem::exists(work_ + "/start.lock"));
}

TEST_F(Launcher, NewestThatCannotStartIsReportedAndTheNextNewestRuns) {
  standIn("ostrel-win-v1.0.exe");
  standIn("ostrel-win-v0.5.exe");  // never reached: the 1.0 stand-in starts
  const std::string dirEntry = bin_ + "/ostrel-win-v9.exe";
  const std::string noPermission = bin_ + "/ostrel-win-v8.exe";
  const std::string noProgram = bin_ + "/ostrel-win-v7.exe";
  std::filesystem::create_directory(dirEntry);
  standIn("ostrel-win-v8.exe", 0644);
  std::ofstream(noProgram) << "not a program\n";
  ASSERT_EQ(::chmod(noProgram.c_str(), 0755), 0);

  auto r = run({"stop"});
  EXPECT_EQ(r.exitCode, 0);
  // The launcher's lines and the program's may come in either order.
  std::string err = r.err;
  const auto programLine = err.find("to stderr\n");
  ASSERT_NE(programLine, std::string::npos) << err;
  err.erase(programLine, std::string_view("to stderr\n").size());
  auto messages = logMessages(err);
  ASSERT_EQ(messages.size(), 3u) << r.err;
  const std::string tried[] = {dirEntry, noPermission, noProgram};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i].rfind("boot failed: ", 0), 0u) << messages[i];
    EXPECT_NE(messages[i].find(tried[i]), std::string::npos) << messages[i];
  }
  // The one that started ran once and, though it failed (status 7), was
  // not followed by another.
  EXPECT_EQ(r.out, "to stdout\n");
  EXPECT_EQ(record().rfind("program " + bin_ + "/ostrel-win-v1.0.exe\n", 0), 0u) << record();
  EXPECT_EQ(record().find("program ", 1), std::string::npos) << record();

  // Nothing that can start: every one is reported, nothing runs.
  std::filesystem::remove(bin_ + "/ostrel-win-v1.0.exe");
  std::filesystem::remove(bin_ + "/ostrel-win-v0.5.exe");
  std::filesystem::remove(record_);
  auto none = run({"start"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(logMessages(none.err).size(), 3u) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(Launcher, AClosedStandardErrorDoesNotEndIt) {
  // Nothing to start: the launcher's log line goes to a pipe nobody reads,
  // as when the desktop application has closed its end. The launcher starts
  // with SIGPIPE's default action, as from any parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addclose(&fa, fds[1]);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("BRINXROOT=", 0) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  std::string program = launcher_;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, launcher_.c_str(), &fa, &attr, argv, env.data());
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  ASSERT_EQ(rc, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "status " + std::to_string(WEXITSTATUS(status)));
}

TEST_F(Launcher, KilledLauncherLetsGoOfTheLockWhileTheProgramRuns) {
  standIn("ostrel-win-v1.0.exe");
  ProcessOptions o = options();
  o.env["LAUNCHER_HOLD"] = dir_.file("release");
  Child launcher(launcher_, {"start"}, o);
  const pid_t program = waitReady();
  ASSERT_GT(program, 0) << record();
  const std::string lock = work_ + "/start.lock";
  EXPECT_FALSE(platform::TryDeleteStartLock(lock));

  launcher.Signal(SIGKILL);
  for (auto deadline = std::chrono::steady_clock::now() + 10s; launcher.Running();) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(10ms);
  }
  // The program must not have kept the launcher's lock alive.
  EXPECT_EQ(::kill(program, 0), 0);
  EXPECT_TRUE(platform::TryDeleteStartLock(lock));
  std::ofstream(dir_.file("release")) << "";
}

TEST_F(Launcher, TerminationRequestReachesTheProgram) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers signal handlers until the thread leaves the
  // blocking call it is in; a launcher waiting for its program never does.
  GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
  standIn("ostrel-win-v1.0.exe");
  ProcessOptions o = options();
  o.env["LAUNCHER_HOLD"] = dir_.file("release");
  Child launcher(launcher_, {"start"}, o);
  ASSERT_GT(waitReady(), 0) << record();
  launcher.Signal(SIGTERM);
  EXPECT_EQ(launcher.Wait(10s), 0);
  EXPECT_NE(record().find("signal TERM\n"), std::string::npos) << record();
  std::ofstream(dir_.file("release")) << "";  // in case the request was lost
}

TEST(LauncherAndProxy, KillingTheLauncherEndsTheProxyWithinTwoSeconds) {
  testing::System sys({.startProxy = false});
  // The installed layout: the launcher beside a versioned program.
  std::filesystem::rename(sys.appDir + "/" + testing::ProgramFile("ostrel-win"),
                          sys.appDir + "/ostrel-win-v1.0.0.exe");
  const std::string launcherFile = sys.appDir + "/" + testing::ProgramFile("ostrel-bootstrap");
  std::filesystem::copy_file(testing::ProgramSource("ostrel-bootstrap"), launcherFile);
  ProcessOptions o;
  o.cwd = sys.appDir;
  o.unsetEnv = {"BRINXROOT"};
  Child launcher(launcherFile, {"start"}, o);
  // The proxy shares the launcher's standard output.
  auto announcement = launcher.WaitForLine("{\"command\":\"proxyInfo\"", testing::StartTimeout());
  ASSERT_TRUE(announcement) << launcher.Stderr();
  const auto at = announcement->find("127.0.0.1:") + 10;
  const auto port = static_cast<std::uint16_t>(std::stoi(announcement->substr(at)));
  ASSERT_NO_THROW(testing::Client probe(port));
  // The proxy, so that a failing test does not leave it running.
  pid_t proxy = -1;
  {
    const std::string children = "/proc/" + std::to_string(launcher.pid()) + "/task/" +
                                 std::to_string(launcher.pid()) + "/children";
    std::ifstream(children) >> proxy;
  }

  launcher.Signal(SIGKILL);
  EXPECT_EQ(launcher.Wait(5s), -1);
  const auto killed = std::chrono::steady_clock::now();
  bool listening = true;
  while (listening && std::chrono::steady_clock::now() - killed < 5s) {
    try {
      testing::Client probe(port, 200ms);
      std::this_thread::sleep_for(20ms);
    } catch (const std::exception&) {
      listening = false;
    }
  }
  EXPECT_FALSE(listening);
  if (listening && proxy > 0) ::kill(proxy, SIGKILL);  // not left running for later tests
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2200ms);
  EXPECT_FALSE(std::filesystem::exists(sys.appDir + "/start.lock"));
  const std::string err = launcher.Stderr();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

}  // namespace
}  // namespace ostrel
