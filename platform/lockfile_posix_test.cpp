// The start lock: deleted only when nobody else holds it.
#include "platform/lockfile.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace ostrel::platform {
namespace {

TEST(TryDeleteStartLock, AbsentFileFailsAndIsNotCreated) {
  supporttest::TempDir dir;
  const std::string path = dir.Path() + "/start.lock";
  EXPECT_FALSE(TryDeleteStartLock(path));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TryDeleteStartLock, HeldFileStaysUntilReleased) {
  supporttest::TempDir dir;
  const std::string path = dir.WriteFile("start.lock");
  // flock locks belong to the open file description, so this second open of
  // the file stands for the launcher's.
  const int holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  EXPECT_FALSE(TryDeleteStartLock(path));
  EXPECT_TRUE(std::filesystem::exists(path));

  ::close(holder);
  auto deleted = TryDeleteStartLock(path);
  EXPECT_TRUE(deleted) << deleted.error().Text();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ostrel::platform
