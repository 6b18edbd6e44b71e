/*
 * Implements the text helpers around two larger pieces: a process-wide cache of compiled
 * expressions and the version comparison. RegexpCompile does its lookup and its compile under the
 * cache's single mutex, then hands out shared ownership of the stored object. VersionCompare
 * splits both texts with splitDots and decides at the first part that differs. The remaining
 * helpers keep no state.
 */
#include "ground/utils/string.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace ostrel::utils {

namespace {

struct RegexpCache {
  std::mutex mu;
  std::map<std::string, Regexp, std::less<>> compiled;
};

RegexpCache& regexpCache() {
  static RegexpCache cache;
  return cache;
}

// Touches the cache during static initialization, so it normally exists before main starts; being
// a function-local static, it is also built in time for an earlier caller.
[[maybe_unused]] const bool kCacheReady = (regexpCache(), true);

// Keeps empty parts, so n dots give n + 1 parts: "1..2" gives "1", "" and "2". The parts are views
// into `s` and must not outlive its text.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

Result<Regexp> RegexpCompile(const std::string& pattern) {
  RegexpCache& cache = regexpCache();
  // One exclusive lock for lookups and compiles alike: patterns are few and
  // constant, so the cache fills quickly and compiles are rare.
  std::lock_guard lock(cache.mu);
  if (auto it = cache.compiled.find(pattern); it != cache.compiled.end()) return it->second;
  try {
    // The constructor throws on a bad pattern, before the emplace, so a failure leaves no entry
    // behind.
    auto re = std::make_shared<const boost::regex>(pattern, boost::regex::perl);
    cache.compiled.emplace(pattern, re);
    return Regexp(re);
  } catch (const std::exception& e) {
    return Error("regexp: invalid pattern '" + pattern + "': " + e.what());
  }
}

std::string HexLower(std::string_view bytes, std::string_view separator) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.append(separator);
    // A plain char may be negative from 0x80 up, and shifting it would then index outside kDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view TrimHttpSpace(std::string_view text) noexcept {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

int VersionCompare(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? 0 : -1;
  if (b.empty()) return 1;
  const auto pa = splitDots(a);
  const auto pb = splitDots(b);
  for (std::size_t i = 0; i < pa.size(); ++i) {
    if (i >= pb.size()) return 1;
    if (pa[i].empty() && pb[i].empty()) continue;
    // Left-padding with '0' to a common width makes numeric parts compare as
    // numbers (1.10 > 1.9, 01 == 1); other parts compare as padded text.
    const std::size_t width = std::max(pa[i].size(), pb[i].size());
    // For 1.10 against 1.9 this compares "10" with "09".
    const std::string x = std::string(width - pa[i].size(), '0') + std::string(pa[i]);
    const std::string y = std::string(width - pb[i].size(), '0') + std::string(pb[i]);
    if (x > y) return 1;
    if (x < y) return -1;
  }
  // All of a's parts matched here, so a longer `b` is newer: 1.0 sorts before 1.0.0.
  return pa.size() == pb.size() ? 0 : -1;
}

}  // namespace ostrel::utils
