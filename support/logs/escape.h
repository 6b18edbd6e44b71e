// The completion handler of every top-level co_spawn.
#pragma once

#include <exception>

namespace ostrel {

/// An exception that escaped a coroutine is a programming fault; it is
/// logged, never propagated.
void ReportEscape(std::exception_ptr e);

}  // namespace ostrel
