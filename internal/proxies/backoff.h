// The pauses between failed attempts, shared by the tunnels and the ready
// connections: the nominal pause doubles with each failure in a row, from the
// first to the longest, and each pause is shortened by a random part of up to
// a fifth, so that attempts that failed together do not come back together.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrel::proxies {

/// The nominal pause after the `n`-th failure in a row (1: the first):
/// `first` doubled n-1 times, at most `longest`.
std::chrono::milliseconds NominalPause(std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest, std::int32_t n);

/// `nominal` less `fraction` (from 0 up to 1) of a fifth of it.
std::chrono::milliseconds Jittered(std::chrono::milliseconds nominal, double fraction);

class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds longest)
      : first_(first), longest_(longest) {}

  /// Notes one more failure and returns the pause before the next attempt.
  std::chrono::milliseconds Next();
  /// Back to the first pause: an attempt got through.
  void Reset() { failures_ = 0; }
  /// No failure since the start or the last Reset.
  bool AtFirst() const { return failures_ == 0; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::int32_t failures_ = 0;
};

}  // namespace ostrel::proxies
