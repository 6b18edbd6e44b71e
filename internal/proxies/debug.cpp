#include "internal/proxies/debug.h"

#include "support/logs/logs.h"

#include <cstdlib>
#include <string_view>

namespace ostrel::proxies {

std::atomic<bool> traceLogging{false};

void InitTraceLogging() {
  const char* v = std::getenv("OSTREL_TRACE");
  traceLogging.store(v != nullptr && std::string_view(v) == "1");
}

void pValues(std::vector<types::Value> operands) {
  if (!traceLogging.load(std::memory_order_relaxed)) return;
  std::string line;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i == 0) {
      line += "[OSTREL]";
    } else {
      line += ' ';
    }
    line += types::String(operands[i]);
  }
  logs::Output(line);
}

}  // namespace ostrel::proxies
