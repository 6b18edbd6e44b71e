// The project's compact JSON writer: no spaces or line breaks, and the
// characters <, > and & (and U+2028, U+2029) inside texts written as \u
// escapes, as the gateways and the desktop application expect.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace ostrel::core {

/// Compact form of `value`. Object keys come out in the json object's own
/// order (sorted for nlohmann::json, insertion order for ordered_json).
/// Invalid UTF-8 in texts is replaced with U+FFFD; never throws.
std::string MarshalCompact(const nlohmann::json& value);
std::string MarshalCompact(const nlohmann::ordered_json& value);

}  // namespace ostrel::core
