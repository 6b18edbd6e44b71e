#include "support/core/json.h"

#include <nlohmann/json.hpp>

namespace ostrel::core {

namespace {

// In compact output these characters can only stand inside texts, so a plain
// pass over the whole document rewrites exactly the texts' characters.
std::string escapeForEmbedding(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < dumped.size() &&
        static_cast<unsigned char>(dumped[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(dumped[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(dumped[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

template <class J>
std::string marshal(const J& value) {
  try {
    return escapeForEmbedding(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";  // only on allocation failure: the writer must not throw
  }
}

}  // namespace

std::string MarshalCompact(const nlohmann::json& value) { return marshal(value); }

std::string MarshalCompact(const nlohmann::ordered_json& value) { return marshal(value); }

}  // namespace ostrel::core
