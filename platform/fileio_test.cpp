// Files under a directory whose name is not ASCII: the program's paths are
// UTF-8 on every platform (UTF-16 at every Windows call).
#include "platform/fileio.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace ostrel::platform {
namespace {

TEST(FileIo, NonAsciiPathsWorkForEveryOperation) {
  testing::TempDir tmp;
  const std::string dir = tmp.file("K\xc3\xa4se \xe6\x97\xa5\xe6\x9c\xac");  // "Käse 日本"
  const std::string path = dir + "/\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.data";   // "ключ.data"
  ASSERT_FALSE(StatPath(dir));
  ASSERT_FALSE(WriteFileAtomic(path, "x", FileAccess::OwnerOnly));  // no such directory yet

  ASSERT_TRUE(ListDirectory(tmp.path()));
  std::filesystem::create_directory(std::filesystem::path(std::u8string(dir.begin(), dir.end())));
  auto dirStatus = StatPath(dir);
  ASSERT_TRUE(dirStatus) << dirStatus.error().Text();
  EXPECT_TRUE(dirStatus->isDir);

  ASSERT_TRUE(WriteFileAtomic(path, "first", FileAccess::OwnerOnly));
  ASSERT_TRUE(WriteFileAtomic(path, "second", FileAccess::Readable));  // replaces
  ASSERT_TRUE(AppendFile(path, " and more"));
  auto read = ReadFile(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "second and more");

  const std::string copy = dir + "/\xc3\xa9t\xc3\xa9.exe";  // "été.exe"
  ASSERT_TRUE(CopyFileAtomic(copy, path, FileAccess::Executable));
  auto status = StatPath(copy);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->isDir);
  EXPECT_EQ(status->size, 15);

  auto names = ListDirectory(dir);
  ASSERT_TRUE(names) << names.error().Text();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"\xc3\xa9t\xc3\xa9.exe",
                                              "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87.data"}));

  RemoveFile(copy);
  RemoveFile(path);
  names = ListDirectory(dir);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());  // no temporary file left behind either
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find(path), std::string::npos);
}

}  // namespace
}  // namespace ostrel::platform
