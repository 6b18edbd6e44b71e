/*
 * Checks the lexical rules on tables of inputs and AbsPath against the real working directory.
 * Expected texts outside the drive test pass through Native or are built with the path helpers
 * themselves, while the drive cases spell out backslashes and run only where a drive prefix is
 * recognised.
 */
#include "support/core/path.h"

#include "platform/system.h"
#include "tests/support/test_helpers.h"

#include <gtest/gtest.h>

namespace ostrel::core {
namespace {

TEST(CleanPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},
      {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"},
      {"../a", "../a"},    {"a/../../b", "../b"},
      {"/../a", "/a"},     {"a/..", "."},
      {"./", "."},         {"/a/b/.", "/a/b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), supporttest::Native(want)) << in;
}

TEST(CleanPath, KeepsTheDriveInFront) {
  if (platform::VolumePrefixLength("C:") == 0) GTEST_SKIP() << "no drive letters on this system";
  // "C:\..\a" is rooted, so its ".." vanishes; "C:a/../.." is relative to the drive, so the ".."
  // left after removing a is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"C:/a/../b", "C:\\b"}, {"C:\\..\\a", "C:\\a"}, {"c:", "c:."},
      {"C:a/../..", "C:.."},  {"C:\\", "C:\\"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(BaseAndDirName, Table) {
  EXPECT_EQ(BaseName("/a/b/c.txt"), supporttest::Native("c.txt"));
  EXPECT_EQ(BaseName("/a/b//"), supporttest::Native("b"));
  EXPECT_EQ(BaseName(""), supporttest::Native("."));
  EXPECT_EQ(BaseName("///"), supporttest::Native("/"));
  EXPECT_EQ(DirName("/a/b/c.txt"), supporttest::Native("/a/b"));
  EXPECT_EQ(DirName("/x"), supporttest::Native("/"));
  EXPECT_EQ(DirName("/"), supporttest::Native("/"));
  EXPECT_EQ(DirName("file"), supporttest::Native("."));
  EXPECT_EQ(JoinPath("", "f"), supporttest::Native("f"));
  // Joining gives "//build" before cleaning, which must collapse to one separator.
  EXPECT_EQ(JoinPath("/", "build"), supporttest::Native("/build"));
}

TEST(AbsPath, ResolvesAgainstWorkingDirectory) {
  auto cwd = platform::CurrentDirectory();
  // Fatal on failure, because the next lines dereference cwd.
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*AbsPath("a/../b"), JoinPath(*cwd, "b"));
  // An empty path is not absolute, so it is joined to the working directory, and cleaning removes
  // the separator left at the end.
  EXPECT_EQ(*AbsPath(""), CleanPath(*cwd));
  EXPECT_EQ(*AbsPath(supporttest::AbsoluteRoot("x/./y/")),
            supporttest::Native(supporttest::AbsoluteRoot("x/y")));
}

}  // namespace
}  // namespace ostrel::core
