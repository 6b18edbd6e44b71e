/*
 * Tests the file object against real files in a temporary directory that is new for each fixture
 * test. The fixture redirects the log into a vector, so tests can tell quiet failures from logged
 * ones. Two tests change the working directory, which the whole process shares, and put it back
 * before they check the resulting lists.
 */
#include "support/files/file.h"

#include "support/core/path.h"
#include "support/logs/logs.h"
#include "tests/support/test_helpers.h"

#include "platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace ostrel::files {
namespace {

using supporttest::TempDir;

// Counts log entries while the test runs.
class FileTest : public ::testing::Test {
 protected:
  FileTest() {
    logs::SetSinkForTest([this](std::string_view line) { logged_.emplace_back(line); });
  }
  // Runs before logged_ is destroyed, so the sink cannot write to a dead vector.
  ~FileTest() override { logs::SetSinkForTest(nullptr); }

  TempDir tmp_;
  std::vector<std::string> logged_;
};

std::vector<std::string> paths(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path());
  // List keeps the system's order, which no test can rely on, so the paths are sorted before they
  // are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileName, BaseNameRule) {
  EXPECT_EQ(NewFile("/a/b/c.exe").Name(), "c.exe");
  EXPECT_EQ(NewFile("/a/b/").Name(), "b");
  EXPECT_EQ(NewFile("").Name(), ".");
  EXPECT_EQ(NewFile("x").Path(), "x");
}

TEST_F(FileTest, StatOfFileAndDirectory) {
  const auto file = tmp_.WriteFile("data.bin", "12345");
  auto st = NewFile(file).GetStat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "data.bin");
  EXPECT_EQ(st->Size, 5);
  EXPECT_FALSE(st->IsDir);
  EXPECT_FALSE(NewFile(file).IsDir());
  EXPECT_TRUE(NewFile(tmp_.Path()).IsDir());
  EXPECT_FALSE(NewFile(tmp_.Path() + "/missing").IsDir());
  EXPECT_FALSE(NewFile(tmp_.Path() + "/missing").GetStat());
}

TEST_F(FileTest, ListGivesAbsoluteEntries) {
  tmp_.WriteFile("a.exe");
  tmp_.WriteFile("b");
  // Only "sub" is expected below, so "inner" shows that List does not descend into subdirectories.
  tmp_.MakeDir("sub/inner");
  const std::string base = tmp_.Path();
  const std::vector<std::string> want = {supporttest::Native(base + "/a.exe"),
                                         supporttest::Native(base + "/b"),
                                         supporttest::Native(base + "/sub")};
  EXPECT_EQ(paths(NewFile(base).List()), want);
  // List cleans the path before it builds the prefix, so "/sub/../" must not show up in the
  // entries.
  EXPECT_EQ(paths(NewFile(base + "/sub/../").List()), want);

  // A relative path lists the same entries.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(base + "/sub");
  const auto relative = paths(NewFile("..").List());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(relative, want);
  EXPECT_TRUE(logged_.empty());
}

// None of the three cases reaches a log call: the first two stop at the directory check, and the
// empty directory lists without an error.
TEST_F(FileTest, ListOfNonDirectoriesIsEmptyAndQuiet) {
  const auto file = tmp_.WriteFile("plain");
  EXPECT_TRUE(NewFile(file).List().empty());
  EXPECT_TRUE(NewFile(tmp_.Path() + "/missing").List().empty());
  EXPECT_TRUE(NewFile(tmp_.MakeDir("empty")).List().empty());
  EXPECT_TRUE(logged_.empty());
}

TEST_F(FileTest, DirectoryWithoutAbsolutePathIsLogged) {
  // A deleted working directory can still be stat'ed as "." but has no path.
  const auto cwd = std::filesystem::current_path();
  const auto gone = tmp_.MakeDir("gone");
  std::filesystem::current_path(gone);
  std::error_code removed;
  if (!std::filesystem::remove(gone, removed)) {
    std::filesystem::current_path(cwd);
    GTEST_SKIP() << "this system does not delete a process's working directory";
  }
  const auto list = NewFile(".").List();
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(FileTest, UnreadableDirectoryIsLogged) {
  if (!platform::FilesHaveModeBits()) GTEST_SKIP() << "directory access is an access list here";
  if (platform::IsSuperUser()) GTEST_SKIP() << "permissions do not apply to root";
  const auto dir = tmp_.MakeDir("locked");
  std::filesystem::permissions(dir, std::filesystem::perms::none);
  EXPECT_TRUE(NewFile(dir).List().empty());
  // Access is given back before the ASSERT, which could end the test early, so that TempDir can
  // still remove the directory.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find(dir), std::string::npos);
}

}  // namespace
}  // namespace ostrel::files
