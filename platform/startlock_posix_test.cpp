// The POSIX start lock: exclusive, and not inherited by started programs.
#include "platform/startlock.h"

#include "platform/lockfile.h"

#include "tests/support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ostrel::platform {
namespace {

TEST(StartLock, IsNotInheritedAndRefusesASecondHolder) {
  testing::TempDir dir;
  const std::string path = dir.file("start.lock");
  {
    auto lock = HoldStartLock(path);
    ASSERT_TRUE(lock) << lock.error().Text();
    // A started program must not inherit the lock.
    EXPECT_NE(::fcntl(static_cast<int>(lock->native()), F_GETFD) & FD_CLOEXEC, 0);
  }
  std::ofstream(path) << "left by someone";
  {
    auto first = HoldStartLock(path);
    ASSERT_TRUE(first) << first.error().Text();
    // The lock is exclusive: a second holder is refused while the first
    // holds it, and the file and its content stay.
    EXPECT_FALSE(HoldStartLock(path));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "left by someone");
  }
  EXPECT_TRUE(TryDeleteStartLock(path));
}

}  // namespace
}  // namespace ostrel::platform
