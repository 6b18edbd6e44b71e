// The launcher's start lock: created or kept, held until released, and
// refused in a missing directory.
#include "platform/startlock.h"

#include "platform/lockfile.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace ostrel::platform {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(StartLock, CreatesOrKeepsTheFileAndHoldsItUntilReleased) {
  testing::TempDir dir;
  const std::string path = dir.file("start.lock");
  {
    auto lock = HoldStartLock(path);
    ASSERT_TRUE(lock) << lock.error().Text();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(TryDeleteStartLock(path));
  }
  ASSERT_TRUE(TryDeleteStartLock(path));

  std::ofstream(path) << "left by someone";
  {
    auto first = HoldStartLock(path);
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(readAll(path), "left by someone");
    EXPECT_FALSE(TryDeleteStartLock(path));
  }
  EXPECT_TRUE(TryDeleteStartLock(path));

  auto missingDir = HoldStartLock(dir.file("missing/start.lock"));
  ASSERT_FALSE(missingDir);
  EXPECT_NE(missingDir.error().Text().find("missing/start.lock"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::platform
