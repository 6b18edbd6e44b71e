// Command lines split back by the system's own splitter, and a started
// program's arguments, status and standard streams.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "platform/win32.h"

namespace ostrel::platform {
namespace {

std::vector<std::string> splitBySystem(const std::string& line) {
  int argc = 0;
  // The first element is the program, which has rules of its own: put a
  // plain one in front.
  LPWSTR* argv = ::CommandLineToArgvW(win32::Widen("prog " + line).c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(win32::Narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, RoundTripsThroughTheSystemSplitter) {
  const std::vector<std::vector<std::string>> cases = {
      {"start"},
      {"", "a b", "  ", "\t"},
      {"\"", "\"\"", "a\"b", "\"quoted\""},
      {"\\", "\\\\", "a\\", "a\\\\", "C:\\Program Files\\", "\\\"", "a\\\\\"b\\"},
      {"--flag=value with space", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(splitBySystem(WindowsCommandLine(args)), args) << WindowsCommandLine(args);
  }
}

TEST(RunProgram, StartsWithQuotedArgumentsAndGivesTheStatus) {
  const std::string shell = win32::Narrow(_wgetenv(L"ComSpec"));
  auto exited = RunProgram(shell, {"/c", "exit 7"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 7);
  auto missing = RunProgram("C:\\no\\such\\program.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("start C:\\no\\such\\program.exe: ", 0), 0u);
}

TEST(RunProgram, ReturnsTheChildsStatus) {
  const std::string shell = win32::Narrow(_wgetenv(L"ComSpec"));
  auto exited = RunProgram(shell, {"/c", "exit 3"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 3);
}

}  // namespace
}  // namespace ostrel::platform
