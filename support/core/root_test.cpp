/*
 * Covers the name test, the precedence of the root variables and the climb to a module file. The
 * rules are called directly rather than through InitCore, so the process-wide mode and root stay
 * untouched. Environment values and temporary directories supply the inputs, and relative results
 * are compared with the real working directory.
 */
#include "support/core/root.h"

#include "platform/system.h"
#include "support/core/path.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::core {
namespace {

using supporttest::AbsoluteRoot;
using supporttest::Native;
using supporttest::ScopedEnv;
using supporttest::TempDir;

TEST(CheckIsTesting, ProgramNames) {
  // Near misses mark the edges: case counts, two underscores are too few, a directory called main
  // does not match, and nothing may follow ".exe".
  const std::pair<const char*, bool> cases[] = {
      {"main", true},
      {"main.exe", true},
      {"/home/u/build/main", true},
      {"D:\\work\\main.exe", true},
      {"___build_x.exe", true},
      {"___x", true},
      {"proxy.test", true},
      {"./bin/proxy.test.exe", true},
      {"Main.exe", false},
      {"ostrel-win.exe", false},
      {"/work/main/ostrel-win", false},
      {"proxy.Test", false},
      {"__x", false},
      {"main.exe.bak", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(checkIsTesting(name), want) << name;
}

class FindRootTest : public ::testing::Test {
 protected:
  std::string cwd_ = *platform::CurrentDirectory();
};

TEST_F(FindRootTest, ExplicitRootWins) {
  // Set throughout the test, so that in development mode the explicit root has a rival to beat.
  ScopedEnv ws(std::string(kWorkspaceVar), "/ws");
  {
    // Trimming leaves "data/x/../y"; cleaning then drops x, giving data/y under the working
    // directory.
    ScopedEnv root(std::string(kRootVar), "  data/x/../y ");
    EXPECT_EQ(findRoot(false), JoinPath(cwd_, "data/y"));
    EXPECT_EQ(findRoot(true), JoinPath(cwd_, "data/y"));
  }
  {
    ScopedEnv root(std::string(kRootVar), AbsoluteRoot("opt/app/"));
    EXPECT_EQ(findRoot(false), Native(AbsoluteRoot("opt/app")));
  }
}

TEST_F(FindRootTest, BlankRootCountsAsUnset) {
  ScopedEnv root(std::string(kRootVar), " \t ");
  {
    // Both the blanks and the trailing slash must go before src/main is appended.
    ScopedEnv ws(std::string(kWorkspaceVar), " " + AbsoluteRoot("ws/") + " ");
    EXPECT_EQ(findRoot(true), Native(AbsoluteRoot("ws/src/main")));
    EXPECT_EQ(findRoot(false), cwd_);  // the workspace counts in development only
  }
  {
    ScopedEnv ws(std::string(kWorkspaceVar), std::nullopt);
    EXPECT_EQ(findRoot(true), cwd_);
  }
}

TEST(LookupModRoot, NearestModuleFileAbove) {
  TempDir tmp;
  // With the file only at the top, the search from c has to pass b and a first.
  tmp.WriteFile(std::string(kModuleFile));
  const std::string deep = tmp.MakeDir("a/b/c");
  EXPECT_EQ(lookupModRoot(deep), tmp.Path());
  EXPECT_EQ(lookupModRoot(tmp.Path()), tmp.Path());

  // A second marker lower down must now win, as the climb stops at the first hit.
  tmp.WriteFile("a/" + std::string(kModuleFile));
  EXPECT_EQ(lookupModRoot(deep), Native(tmp.Path() + "/a"));
}

TEST(LookupModRoot, NoModuleFileGivesTheTop) {
  TempDir tmp;
  const std::string deep = tmp.MakeDir("x/y");
  // Meaningful only when nothing above the temporary directory is a module.
  if (lookupModRoot(tmp.Path()) != "/") GTEST_SKIP() << "a module file lies above " << tmp.Path();
  // Neither x nor y holds the file, so the climb passes through tmp and ends where the check above
  // did.
  EXPECT_EQ(lookupModRoot(deep), "/");
}

}  // namespace
}  // namespace ostrel::core
