#include "support/core/path.h"

#include "platform/system.h"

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
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(BaseAndDirName, Table) {
  EXPECT_EQ(BaseName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(BaseName("/a/b//"), "b");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("///"), "/");
  EXPECT_EQ(DirName("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(DirName("/x"), "/");
  EXPECT_EQ(DirName("/"), "/");
  EXPECT_EQ(DirName("file"), ".");
  EXPECT_EQ(JoinPath("", "f"), "f");
  EXPECT_EQ(JoinPath("/", "build"), "/build");
}

TEST(AbsPath, ResolvesAgainstWorkingDirectory) {
  auto cwd = platform::CurrentDirectory();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*AbsPath("a/../b"), JoinPath(*cwd, "b"));
  EXPECT_EQ(*AbsPath(""), CleanPath(*cwd));
  EXPECT_EQ(*AbsPath("/x/./y/"), "/x/y");
}

}  // namespace
}  // namespace ostrel::core
