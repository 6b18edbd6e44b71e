#include "support/startup/init.h"

#include "platform/system.h"
#include "support/core/path.h"
#include "support/core/root.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::startup {
namespace {

using supporttest::ScopedEnv;
using supporttest::TempDir;

// Puts the process-wide facts back after each test.
class InitTest : public ::testing::Test {
 protected:
  ~InitTest() override { core::SetForTest(development_, root_); }

  static std::string exeParentParent() {
    const auto exe = std::filesystem::canonical(*platform::ExecutablePath()).string();
    return core::DirName(core::DirName(exe));
  }

  TempDir tmp_;
  ScopedEnv rootVar_{std::string(core::kRootVar), std::nullopt};

 private:
  bool development_ = core::IsDevelopment();
  std::string root_ = core::Root();
};

TEST_F(InitTest, DevelopmentRootIsTheModuleBuildDirectory) {
  if (platform::PathSeparator() != '/') {
    GTEST_SKIP() << "development mode finds the module from the shell's PWD, a POSIX shell's";
  }
  tmp_.WriteFile(std::string(core::kModuleFile));
  ScopedEnv pwd("PWD", tmp_.MakeDir("cmd/tool"));
  InitProcess("/somewhere/tool.test");
  EXPECT_TRUE(core::IsDevelopment());
  EXPECT_EQ(core::Root(), tmp_.Path() + "/build");
}

TEST_F(InitTest, DevelopmentWithoutPwdKeepsTheFirstRoot) {
  ScopedEnv pwd("PWD", std::nullopt);
  ScopedEnv root(std::string(core::kRootVar), tmp_.Path());
  InitProcess("main");
  EXPECT_TRUE(core::IsDevelopment());
  EXPECT_EQ(core::Root(), tmp_.Path());
}

TEST_F(InitTest, InstalledRootIsTheParentOfTheExecutablesDirectory) {
  // BRINXROOT only sets the first stage; the second replaces it.
  ScopedEnv root(std::string(core::kRootVar), "relative/dir");
  core::InitCore("ostrel-win.exe");
  EXPECT_FALSE(core::IsDevelopment());
  EXPECT_EQ(core::Root(), core::JoinPath(*platform::CurrentDirectory(), "relative/dir"));
  refineRoot("ostrel-win.exe");
  EXPECT_EQ(core::Root(), exeParentParent());
}

}  // namespace
}  // namespace ostrel::startup
