// The start lock between two processes: a held file cannot be deleted by
// another process (sharing violation), and can once the holder has gone.
#include "platform/lockfile.h"

#include "platform/process.h"
#include "platform/startlock.h"
#include "platform/system.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::platform {
namespace {

constexpr const char* kDeleteVar = "OSTREL_TEST_DELETE_START_LOCK";

// Another process trying the watcher's delete: this test program again,
// running only the test below, which then reports through its exit status.
int deleteInAnotherProcess(const std::string& path) {
  SetEnv(kDeleteVar, path);
  auto self = ExecutablePath();
  auto status = RunProgram(*self, {"--gtest_filter=StartLockChild.DeletesWhenAsked"});
  UnsetEnv(kDeleteVar);
  return status ? *status : -1;
}

TEST(StartLockChild, DeletesWhenAsked) {
  const auto path = GetEnv(kDeleteVar);
  if (!path) GTEST_SKIP() << "runs only as the other process of ShareModesBetweenProcesses";
  auto deleted = TryDeleteStartLock(*path);
  if (!deleted) std::printf("%s\n", deleted.error().Text().c_str());
  std::fflush(stdout);
  std::_Exit(deleted ? 0 : 1);
}

TEST(StartLock, ShareModesBetweenProcesses) {
  testing::TempDir dir;
  const std::string path = dir.file("start.lock");
  {
    auto held = HoldStartLock(path);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(deleteInAnotherProcess(path), 1);
    EXPECT_TRUE(std::filesystem::exists(path));
    auto here = TryDeleteStartLock(path);
    ASSERT_FALSE(here);
    EXPECT_NE(here.error().Text().find("in use by another process"), std::string::npos);
  }
  EXPECT_EQ(deleteInAnotherProcess(path), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(deleteInAnotherProcess(path), 1);  // gone: nothing to delete
}

}  // namespace
}  // namespace ostrel::platform
