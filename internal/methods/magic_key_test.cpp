// Control payloads under the magic key.
#include "internal/methods/magic_key.h"
#include "platform/system.h"

#include "support/logs/logs.h"
#include "tests/support/test_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace ostrel::methods {
namespace {

TEST(MagicKey, RoundTripsAnyPayload) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  for (const std::string& x :
       {std::string(), std::string("{}"), std::string(R"({"ticket":"abc"})"), binary}) {
    const std::string enc = MagicKeyEncode(x);
    EXPECT_EQ(enc.size(), x.size());
    if (!x.empty()) {
      EXPECT_NE(enc, x);
    }
    EXPECT_EQ(MagicKeyDecode(enc), x);
  }
}

TEST(MagicKey, UsesTheKeyTextAndItsFirst16CharactersAsIV) {
  // From the OpenSSL command line, with the test magic key:
  //   printf '{"a":1}' | openssl enc -aes-256-cfb
  //     -K "$(printf 9f86d081884c7d659a2feaa0c55ad015 | xxd -p)"
  //     -iv "$(printf 9f86d081884c7d65 | xxd -p)" | xxd -p
  ASSERT_STREQ(testing::kTestMagicKey, "9f86d081884c7d659a2feaa0c55ad015");
  EXPECT_EQ(MagicKeyEncode(R"({"a":1})"), "\xc7\xea\x01\x93\x29\x15\xb1");
  EXPECT_EQ(MagicKeyDecode("\xc7\xea\x01\x93\x29\x15\xb1"), R"({"a":1})");
}

class MagicKeyWithoutSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::UnsetEnv("OSTREL_MAGIC_KEY");
    logs::SetSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    logs::SetSinkForTest({});
    testing::UseTestKeys();
  }
  std::vector<std::string> lines_;
};

TEST_F(MagicKeyWithoutSetting, ReturnsTheInputAndLogsOneLine) {
  EXPECT_EQ(MagicKeyEncode("payload"), "payload");
  EXPECT_EQ(MagicKeyDecode("payload"), "payload");
  ASSERT_EQ(lines_.size(), 2u);
  // The tag is followed directly by the error text.
  EXPECT_NE(lines_[0].find("[MagicKeyEncode]OSTREL_MAGIC_KEY"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[1].find("[MagicKeyDecode]OSTREL_MAGIC_KEY"), std::string::npos) << lines_[1];
}

}  // namespace
}  // namespace ostrel::methods
