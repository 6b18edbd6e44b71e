#include "platform/system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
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

}  // namespace ostrel::platform
