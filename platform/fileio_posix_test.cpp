// Downloads grow chunk by chunk and are read back in pieces.
#include "platform/fileio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform {
namespace {

TEST(FileIo, AppendedChunksReadBackInPiecesThenRemoved) {
  std::string dir = (std::filesystem::temp_directory_path() / "ostrel-fileio-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string path = dir + "/download.latest";

  for (const char* chunk : {"first ", "", "second ", "third"}) {
    ASSERT_TRUE(AppendFile(path, chunk));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string whole;
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(ReadFileChunks(path, 4, [&](std::string_view piece) {
    whole.append(piece);
    sizes.push_back(piece.size());
  }));
  EXPECT_EQ(whole, "first second third");
  for (std::size_t n : sizes) EXPECT_LE(n, 4u);

  RemoveFile(path);
  RemoveFile(path);  // already gone: nothing happens
  EXPECT_FALSE(ReadFileChunks(path, 4, [](std::string_view) { ADD_FAILURE(); }));
  // A directory that does not exist: nothing is created anywhere.
  EXPECT_FALSE(AppendFile(dir + "/missing/download.latest", "x"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::platform
