/*
 * Copies data unchanged between caller-provided buffers, with one helper serving both directions.
 */
#include "internal/methods/method_raw.h"

#include <cstring>

namespace ostrel::methods {

namespace {

Result<void> copyInto(std::span<char> out, std::string_view in) {
  // Checked before copying, so a short output is left untouched; in a longer one the bytes past
  // the input keep their values.
  if (out.size() < in.size()) return Error("raw: output smaller than input");
  // memmove: the output may be the input itself.
  if (!in.empty()) std::memmove(out.data(), in.data(), in.size());
  return {};
}

}  // namespace

Result<void> RawMethod::Init(std::string_view /*key*/, std::string_view /*iv*/) { return {}; }

Result<void> RawMethod::Encrypt(std::span<char> out, std::string_view in) const {
  return copyInto(out, in);
}

Result<void> RawMethod::Decrypt(std::span<char> out, std::string_view in) const {
  return copyInto(out, in);
}

}  // namespace ostrel::methods
