/*
 * Searches the list from the front and stops at the first equal element.
 */
#include "ground/lists/slice.h"

#include <algorithm>

namespace ostrel::lists {

bool ContainsString(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [text](const std::string& s) { return s == text; });
}

}  // namespace ostrel::lists
