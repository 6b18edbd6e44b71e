#include "platform/system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace ostrel::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error(error_code(errno, boost::system::system_category()));
    if (static_cast<std::size_t>(n) < buf.size()) return Ok(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> CurrentDirectory() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return Ok(std::string(buf.data()));
    if (errno != ERANGE) return Error(error_code(errno, boost::system::system_category()));
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(std::string_view name, std::string_view value, bool overwrite) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), overwrite ? 1 : 0);
}

void UnsetEnv(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::string ConsoleTextToUtf8(std::string_view text) { return std::string(text); }

char PathSeparator() noexcept { return '/'; }

bool IsPathSeparator(char c) noexcept { return c == '/'; }

std::size_t VolumePrefixLength(std::string_view /*path*/) noexcept { return 0; }

bool IsAbsolutePath(std::string_view path) noexcept { return !path.empty() && path[0] == '/'; }

std::tm LocalTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  return local;
}

bool FilesHaveModeBits() noexcept { return true; }

bool IsSuperUser() noexcept { return ::geteuid() == 0; }

std::string FileNotFoundText() {
  return error_code(ENOENT, boost::system::system_category()).message();
}

}  // namespace ostrel::platform
