#include "platform/process.h"

#include "platform/win32.h"

#include <windows.h>

namespace ostrel::platform {

namespace {

// The child shares the console, so Ctrl-C and Ctrl-Break reach it directly;
// the caller outlives them and returns once the child has gone.
BOOL WINAPI ignoreConsoleBreak(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? TRUE : FALSE;
}

class ConsoleBreakIgnored {
 public:
  ConsoleBreakIgnored() { ::SetConsoleCtrlHandler(ignoreConsoleBreak, TRUE); }
  ~ConsoleBreakIgnored() { ::SetConsoleCtrlHandler(ignoreConsoleBreak, FALSE); }
  ConsoleBreakIgnored(const ConsoleBreakIgnored&) = delete;
  ConsoleBreakIgnored& operator=(const ConsoleBreakIgnored&) = delete;
};

// The standard handles, made inheritable so that the child gets the very
// same streams.
HANDLE inheritableStd(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return h;
}

}  // namespace

Result<int> RunProgram(const std::string& path, const std::vector<std::string>& args) {
  const win32::StandardHandles handles{inheritableStd(STD_INPUT_HANDLE),
                                       inheritableStd(STD_OUTPUT_HANDLE),
                                       inheritableStd(STD_ERROR_HANDLE)};
  ConsoleBreakIgnored ignored;
  auto started = win32::StartProcess("start", path, args, handles, CREATE_UNICODE_ENVIRONMENT);
  if (!started) return started.error();
  win32::HandleGuard process(started->hProcess);
  win32::HandleGuard thread(started->hThread);
  thread.close();
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD status = 0;
  if (!::GetExitCodeProcess(process.get(), &status)) return -1;
  return static_cast<int>(status);
}

}  // namespace ostrel::platform
