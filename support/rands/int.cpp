#include "support/rands/int.h"

#include <chrono>
#include <mutex>
#include <random>

namespace ostrel::rands {

namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 engine;
  Source()
      : engine(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count())) {}
};

Source& source() {
  static Source s;
  return s;
}

// Seeded once while the process starts, never reset.
[[maybe_unused]] const bool kSeeded = (source(), true);

}  // namespace

std::int64_t Int63() {
  Source& s = source();
  std::lock_guard lock(s.mu);
  return static_cast<std::int64_t>(s.engine() >> 1);
}

std::int32_t Int(std::int32_t a, std::int32_t b) {
  const std::int32_t lower = a < b ? a : b;
  const std::int32_t upper = a < b ? b : a;
  // The count wraps like 32-bit arithmetic: 0 when the span is the whole
  // int32 range, negative when it is more than half of it.
  const auto count = static_cast<std::int32_t>(static_cast<std::uint32_t>(upper) -
                                               static_cast<std::uint32_t>(lower) + 1u);
  if (count == 0) return lower;
  const std::int64_t offset = Int63() % static_cast<std::int64_t>(count);
  return static_cast<std::int32_t>(static_cast<std::int64_t>(lower) + offset);
}

}  // namespace ostrel::rands
