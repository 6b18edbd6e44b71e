// A clock that runs while the machine sleeps, and a timer on it.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>

#include <chrono>

namespace ostrel::platform {

/// Steady, and counting the time the machine was asleep (CLOCK_BOOTTIME on
/// Linux, the tick count on Windows), unlike std::chrono::steady_clock: an
/// age or a period measured on it is over after a long sleep.
struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

/// Waits on the boot clock at most this long at a time, so that a timer
/// notices a sleep soon after the wake-up (the system's own waits do not
/// count the sleep).
inline constexpr std::chrono::seconds kBootClockRecheck{1};

struct BootClockWaitTraits {
  static BootClock::duration to_wait_duration(const BootClock::duration& d) {
    return d < kBootClockRecheck ? d : BootClock::duration(kBootClockRecheck);
  }
  static BootClock::duration to_wait_duration(const BootClock::time_point& t) {
    return to_wait_duration(t - BootClock::now());
  }
};

using BootTimer = boost::asio::basic_waitable_timer<BootClock, BootClockWaitTraits>;

}  // namespace ostrel::platform
