/*
 * Checks that whole elements are compared: another case or a mere prefix fails, and an empty text
 * matches only an empty element.
 */
#include "ground/lists/slice.h"

#include <gtest/gtest.h>

namespace ostrel::lists {
namespace {

TEST(ContainsString, MatchesWholeElementsByteForByte) {
  const std::vector<std::string> words = {"pac", "start", ""};
  EXPECT_TRUE(ContainsString(words, "start"));
  EXPECT_TRUE(ContainsString(words, ""));
  EXPECT_FALSE(ContainsString(words, "Start"));
  EXPECT_FALSE(ContainsString(words, "star"));
  EXPECT_FALSE(ContainsString({}, ""));
}

}  // namespace
}  // namespace ostrel::lists
