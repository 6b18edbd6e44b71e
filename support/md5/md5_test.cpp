/*
 * Compares whole digests, so a change to uppercase digits would fail too.
 */
#include "support/md5/md5.h"

#include <gtest/gtest.h>

namespace ostrel::md5 {
namespace {

TEST(Md5, HexDigest) {
  EXPECT_EQ(Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace ostrel::md5
