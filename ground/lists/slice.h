#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::lists {

/// True when some element equals `text` byte for byte; false for an empty list.
bool ContainsString(const std::vector<std::string>& list, std::string_view text);

}  // namespace ostrel::lists
