#include "internal/proxies/backoff.h"

#include "support/rands/int.h"

#include <algorithm>

namespace ostrel::proxies {

std::chrono::milliseconds NominalPause(std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest, std::int32_t n) {
  const std::int32_t doublings = std::clamp<std::int32_t>(n - 1, 0, 30);
  auto pause = first;
  for (std::int32_t i = 0; i < doublings && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

std::chrono::milliseconds Jittered(std::chrono::milliseconds nominal, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const auto cut = static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(nominal.count()) / 5 * fraction);
  return nominal - std::chrono::milliseconds(cut);
}

std::chrono::milliseconds Backoff::Next() {
  if (failures_ < 64) ++failures_;
  return Jittered(NominalPause(first_, longest_, failures_), rands::Int(0, 1000) / 1000.0);
}

}  // namespace ostrel::proxies
