// The process-wide pseudo-random source (seeded from the clock at start-up;
// not for secrets: those use platform::RandomBytes).
#pragma once

#include <cstdint>

namespace ostrel::rands {

/// A pseudo-random integer between the two bounds (given in either order),
/// both included. Returns the lower bound without drawing when the span
/// covers the whole int32 range.
std::int32_t Int(std::int32_t a, std::int32_t b);

/// A non-negative 63-bit draw from the process-wide source.
std::int64_t Int63();

}  // namespace ostrel::rands
