/*
 * Tests the key check with values just outside its rules, including lengths 31 and 33, and that
 * both settings load from the environment.
 */
#include "support/core/settings.h"

#include <gtest/gtest.h>

namespace ostrel::settings {
namespace {

TEST(CheckKeySetting, MissingWrongLengthOrUnprintable) {
  const std::string good(32, 'k');
  const std::string bad[] = {"", std::string(31, 'k'), std::string(33, 'k'),
                             std::string(31, 'k') + " ", std::string(31, 'k') + "\x7f"};
  for (const auto& value : bad) {
    auto r = CheckKeySetting("SOME_KEY", value);
    ASSERT_FALSE(r) << value;
    EXPECT_NE(r.error().Text().find("SOME_KEY"), std::string::npos);
    // Searching for an empty string succeeds at position 0, so the check that the value stays out
    // of the error text needs a non-empty one.
    if (!value.empty()) {
      EXPECT_EQ(r.error().Text().find(value), std::string::npos);
    }
  }
  auto r = CheckKeySetting("SOME_KEY", good);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, good);
}

TEST(MagicKey, ComesFromTheEnvironment) {
  // The test support sets both variables to 32-character values.
  EXPECT_TRUE(MagicKey());
  EXPECT_TRUE(KeyfileKey());
}

}  // namespace
}  // namespace ostrel::settings
