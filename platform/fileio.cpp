#include "platform/fileio.h"

namespace ostrel::platform {

Result<std::string> ReadFile(const std::string& path) {
  std::string out;
  auto read = ReadFileChunks(path, 64 * 1024, [&out](std::string_view data) { out.append(data); });
  if (!read) return read.error();
  return Ok(std::move(out));
}

}  // namespace ostrel::platform
