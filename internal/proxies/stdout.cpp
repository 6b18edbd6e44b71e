#include "internal/proxies/stdout.h"

#include "internal/proxies/debug.h"
#include "platform/output.h"

#include <string>

namespace ostrel::proxies {

void StdoutWrite(std::string_view bytes) {
  std::string line;
  line.reserve(bytes.size() + 1);
  line.append(bytes);
  line.push_back('\n');
  const auto pushed =
      platform::OutputQueue::Of(platform::StandardStream::Output).Push(std::move(line));
  if (!pushed.queued) {
    if (pushed.dropped == 1) p("[OSTREL]standard output is not read: records are dropped");
  } else if (pushed.dropped > 0) {
    p("[OSTREL]standard output is read again: " + std::to_string(pushed.dropped) +
      " records were dropped");
  }
}

void StdoutWriteRaw(std::string_view bytes) {
  platform::WriteStandardStream(platform::StandardStream::Output, bytes);
}

}  // namespace ostrel::proxies
