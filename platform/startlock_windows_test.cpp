// The Windows start lock: sharing lets a second holder open it too.
#include "platform/startlock.h"

#include "platform/lockfile.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ostrel::platform {
namespace {

TEST(StartLock, ASecondHolderSharesItAndTheFileIsKept) {
  testing::TempDir dir;
  const std::string path = dir.file("start.lock");
  std::ofstream(path) << "left by someone";
  {
    auto first = HoldStartLock(path);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_TRUE(HoldStartLock(path));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "left by someone");
    EXPECT_FALSE(TryDeleteStartLock(path));
  }
  EXPECT_TRUE(TryDeleteStartLock(path));
}

}  // namespace
}  // namespace ostrel::platform
