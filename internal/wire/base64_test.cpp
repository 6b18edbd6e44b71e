// Standard base64 of the proxy area.
#include "internal/wire/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::wire {
namespace {

// The lengths 0 to 6 cover each remainder modulo 3, and so no padding, "=" and "==".
TEST(Base64, RFC4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    auto back = Base64Decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

// The two searches make sure that the last two alphabet entries, 62 and 63, take part. 256 bytes
// also leave a remainder of one, so the padded tail is used.
TEST(Base64, EveryByteValueRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const std::string enc = Base64Encode(all);
  EXPECT_NE(enc.find('+'), std::string::npos);
  EXPECT_NE(enc.find('/'), std::string::npos);
  auto back = Base64Decode(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

// The breaks fall before, between and inside groups, and in the second text between the two
// padding characters.
TEST(Base64, SkipsLineBreaksAnywhere) {
  auto got = Base64Decode("\r\nZm9v\nYm\r\nE=\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "fooba");
  got = Base64Decode("Zg=\n=");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "f");
}

// Text that ends inside a group is reported at the group's first character, but a missing second
// '=' at the text's length. Skipped line breaks count: in "Zm8=\nZ" the stray character is at 5,
// not 4.
TEST(Base64, RejectsMalformedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9vY", "illegal base64 data at input byte 4"},  // cut inside a quantum
      {"Zm9", "illegal base64 data at input byte 0"},    // missing padding
      {"Zm 9v", "illegal base64 data at input byte 2"},  // other white space
      {"Zm-v", "illegal base64 data at input byte 2"},   // URL alphabet
      {"=Zm9", "illegal base64 data at input byte 0"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 3"},  // half the padding
      {"Zg=x", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},  // data after padding
      {"Zm8=\nZ", "illegal base64 data at input byte 5"},
  };
  for (const auto& [text, error] : cases) {
    auto got = Base64Decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), error) << text;
  }
}

}  // namespace
}  // namespace ostrel::wire
