#include "platform/system.h"

#include "platform/win32.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

namespace ostrel::platform {

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::LastError("executable path");
    if (n < buf.size()) {
      buf.resize(n);
      return Ok(win32::Narrow(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> CurrentDirectory() {
  const DWORD need = ::GetCurrentDirectoryW(0, nullptr);
  if (need == 0) return win32::LastError("current directory");
  std::wstring buf(need, L'\0');
  const DWORD n = ::GetCurrentDirectoryW(need, buf.data());
  if (n == 0 || n >= need) return win32::LastError("current directory");
  buf.resize(n);
  return Ok(win32::Narrow(buf));
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win32::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::optional<std::string> GetEnv(std::string_view name) {
  const std::wstring wide = win32::Widen(name);
  const DWORD need = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (need == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(need, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), need);
  value.resize(n < need ? n : 0);
  return win32::Narrow(value);
}

void SetEnv(std::string_view name, std::string_view value, bool overwrite) {
  if (!overwrite && GetEnv(name)) return;
  ::SetEnvironmentVariableW(win32::Widen(name).c_str(), win32::Widen(value).c_str());
}

void UnsetEnv(std::string_view name) {
  ::SetEnvironmentVariableW(win32::Widen(name).c_str(), nullptr);
}

// A console starts in the OEM code page, and console programs that write
// narrow text write it in their console's code page, a pipe included.
// https://learn.microsoft.com/en-us/windows/console/console-code-pages
std::string ConsoleTextToUtf8(std::string_view text) { return win32::OemToUtf8(text); }

char PathSeparator() noexcept { return '\\'; }

bool IsPathSeparator(char c) noexcept { return c == '\\' || c == '/'; }

std::size_t VolumePrefixLength(std::string_view path) noexcept {
  const bool letter =
      !path.empty() && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

bool IsAbsolutePath(std::string_view path) noexcept {
  if (path.size() >= 3 && path[1] == ':' && IsPathSeparator(path[2])) return true;
  return path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1]);
}

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_s(&local, &t);
  return local;
}

bool FilesHaveModeBits() noexcept { return false; }

bool IsSuperUser() noexcept { return false; }

std::string FileNotFoundText() {
  return error_code(ERROR_FILE_NOT_FOUND, boost::system::system_category()).message();
}

}  // namespace ostrel::platform
