// A stand-in proxy program for the launcher's tests on Windows: appends what
// it sees to %LAUNCHER_RECORD%, one fact a line, answers on its standard
// streams, and (with %LAUNCHER_HOLD%) keeps running until that file exists.
#include <windows.h>

#include <string>

namespace {

std::string narrow(const std::wstring& w) {
  // WideCharToMultiByte fails for a length of 0, so empty text is answered here.
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buf[4096];
  const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  // When the buffer is too small the call returns the size it needs, so 4096 or more means the
  // value did not fit. Unset, empty and too long values all come back as empty.
  return n > 0 && n < 4096 ? std::wstring(buf, n) : std::wstring();
}

void write(HANDLE h, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Opens and closes the file for each line, so earlier lines can be read while the program is still
// running. If the file cannot be opened, the line is dropped.
void record(const std::string& line) {
  const HANDLE h = ::CreateFileW(env(L"LAUNCHER_RECORD").c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  write(h, line + "\n");
  ::CloseHandle(h);
}

// Asks for DELETE access to start.lock in the current directory without deleting it. A sharing
// violation means another handle is open that does not share deletion, hence "held"; any other
// failure, such as an absent file, gives "none".
std::string lockState() {
  const HANDLE h =
      ::CreateFileW(L"start.lock", DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return "free";
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? "held" : "none";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  record("program " + narrow(std::wstring(path, n)));
  wchar_t cwd[MAX_PATH];
  const DWORD c = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  record("cwd " + narrow(std::wstring(cwd, c)));
  record("env " + narrow(env(L"LAUNCHER_PROBE")));
  for (int i = 1; i < argc; ++i) record("arg [" + narrow(argv[i]) + "]");
  record("lock " + lockState());
  write(::GetStdHandle(STD_OUTPUT_HANDLE), "to stdout\n");
  write(::GetStdHandle(STD_ERROR_HANDLE), "to stderr\n");
  std::string line;
  char ch = 0;
  DWORD got = 0;
  // Reads byte by byte up to a line feed, the end of the input or an error, and leaves later input
  // unread. A carriage return before the line feed is kept.
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &got, nullptr) && got == 1 &&
         ch != '\n') {
    line.push_back(ch);
  }
  if (!line.empty()) record("stdin [" + line + "]");
  const std::wstring hold = env(L"LAUNCHER_HOLD");
  if (!hold.empty()) {
    // Written before the wait, so the process id can be read from the record while the program
    // holds.
    record("ready " + std::to_string(::GetCurrentProcessId()));
    while (::GetFileAttributesW(hold.c_str()) == INVALID_FILE_ATTRIBUTES) ::Sleep(50);
  }
  return 7;
}
