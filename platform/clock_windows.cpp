#include "platform/clock.h"

#include <windows.h>

namespace ostrel::platform {

BootClock::time_point BootClock::now() noexcept {
  // Milliseconds since the start, sleep included.
  return time_point(std::chrono::milliseconds(::GetTickCount64()));
}

}  // namespace ostrel::platform
