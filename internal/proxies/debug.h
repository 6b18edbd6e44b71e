// The trace log of the proxy's own code: silent unless the development switch
// is on (OSTREL_TRACE=1 in the environment when the process starts).
#pragma once

#include "ground/types/types.h"

#include <atomic>
#include <vector>

namespace ostrel::proxies {

/// The switch; off when the process starts.
extern std::atomic<bool> traceLogging;

/// Reads OSTREL_TRACE once at start-up: "1" turns the trace log on.
void InitTraceLogging();

void pValues(std::vector<types::Value> operands);

/// One trace line: "[OSTREL]" + the first operand's text, then the other
/// operands, joined by single spaces. Operands are only converted when the
/// trace log is on.
template <class... A>
void p(const A&... operands) {
  if (!traceLogging.load(std::memory_order_relaxed)) return;
  pValues(std::vector<types::Value>{types::Value(operands)...});
}

}  // namespace ostrel::proxies
