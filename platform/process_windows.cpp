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
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = win32::Widen(WindowsCommandLine(all));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inheritableStd(STD_INPUT_HANDLE);
  si.hStdOutput = inheritableStd(STD_OUTPUT_HANDLE);
  si.hStdError = inheritableStd(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  ConsoleBreakIgnored ignored;
  // Environment and working directory: the caller's (null pointers).
  if (!::CreateProcessW(win32::Widen(path).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi)) {
    return win32::LastError("start " + path);
  }
  ::CloseHandle(pi.hThread);
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  const BOOL got = ::GetExitCodeProcess(pi.hProcess, &status);
  ::CloseHandle(pi.hProcess);
  if (!got) return -1;
  return static_cast<int>(status);
}

}  // namespace ostrel::platform
