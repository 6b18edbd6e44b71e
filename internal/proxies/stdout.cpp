#include "internal/proxies/stdout.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace ostrel::proxies {

namespace {

std::mutex& stdoutMutex() {
  static std::mutex m;
  return m;
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void StdoutWrite(std::string_view bytes) {
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  std::lock_guard lock(stdoutMutex());
  writeAll(line);
}

void StdoutWriteRaw(std::string_view bytes) {
  std::lock_guard lock(stdoutMutex());
  writeAll(bytes);
}

}  // namespace ostrel::proxies
