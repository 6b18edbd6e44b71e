/*
 * Tests the UTF-8 codec in both directions, the UTF-16LE conversion, and also HexLower and
 * AsciiLower from the string helpers. Expected texts are written as byte escapes, so the results
 * do not depend on the encoding of the source.
 */
#include "ground/utils/utf8.h"

#include "ground/utils/string.h"

#include <gtest/gtest.h>

namespace ostrel::utils {
namespace {

TEST(Utf8, ValidatesWholeTexts) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // continuation byte first
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ValidUtf8(text), want) << text;
    // Both functions must agree on what counts as valid.
    EXPECT_EQ(Utf8CodePoints(text).has_value(), want) << text;
  }
  EXPECT_EQ(Utf8CodePoints("a\xc3\xa9\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\U0001F600"));
}

TEST(Utf8, EncodesAndReplacesWhatCannotBeEncoded) {
  std::string out;
  for (char32_t r :
       {U'a', U'\u00e9', U'\u65e5', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
    AppendUtf8(out, r);
  }
  EXPECT_EQ(out, "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
  char32_t r = 0;
  // Offset 3 follows one byte of 'a' and two of U+00E9, at the start of a three-byte sequence.
  EXPECT_EQ(DecodeUtf8(out, 3, r), 3u);
  EXPECT_EQ(r, U'\u65e5');
}

TEST(Utf8, Utf16LeWithPairsLoneSurrogatesAndAnOddByte) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes; a plain literal would end at the first one.
  EXPECT_EQ(Utf16LeToUtf8("a\0\xe9\0"sv), "a\xc3\xa9");
  EXPECT_EQ(Utf16LeToUtf8("\x3d\xd8\x00\xde"sv), "\xf0\x9f\x98\x80");
  // The literal is split because "\xd8a" would read the 'a' as another hex digit.
  EXPECT_EQ(Utf16LeToUtf8("\x3d\xd8"
                          "a\0"sv),
            "\xef\xbf\xbd"
            "a");
  EXPECT_EQ(Utf16LeToUtf8("a\0b"sv), "a\xef\xbf\xbd");
}

TEST(HexLower, TwoDigitsPerByteWithTheSeparatorBetween) {
  EXPECT_EQ(HexLower(""), "");
  // The explicit length is needed because the first byte is zero.
  EXPECT_EQ(HexLower(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
  EXPECT_EQ(HexLower("\x0a\xbc", ":"), "0a:bc");
}

TEST(AsciiLower, OnlyAsciiLetters) {
  // The last two bytes encode a capital letter outside ASCII and must stay unchanged.
  EXPECT_EQ(AsciiLower("Upgrade, KEEP-Alive \xc3\x89"), "upgrade, keep-alive \xc3\x89");
}

}  // namespace
}  // namespace ostrel::utils
