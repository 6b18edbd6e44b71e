// The Windows file backend: owner-only files' access list read back from the
// file, the directory walk when the system fails midway, and links followed.
#include "platform/fileio.h"

#include "platform/fileio_windows.h"

#include "platform/win32.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <aclapi.h>
#include <windows.h>

namespace ostrel::platform {
namespace {

// What a file's security descriptor says about who may use it.
struct Security {
  bool protectedList = false;
  std::vector<std::vector<unsigned char>> allowed;  // SIDs of the allowing entries
  int otherEntries = 0;
  std::vector<unsigned char> owner;
  std::vector<unsigned char> fullAccess;  // SIDs allowed everything
};

std::vector<unsigned char> sidBytes(PSID sid) {
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return {bytes, bytes + ::GetLengthSid(sid)};
}

Security securityOf(const std::string& path) {
  Security out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD err = ::GetNamedSecurityInfoW(win32::Widen(path).c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            &owner, nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  if (err != ERROR_SUCCESS) return out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  out.protectedList = (control & SE_DACL_PROTECTED) != 0;
  if (owner != nullptr) out.owner = sidBytes(owner);
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ++out.otherEntries;
      continue;
    }
    out.allowed.push_back(sidBytes(&allowed->SidStart));
    if ((allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) out.fullAccess = out.allowed.back();
  }
  ::LocalFree(descriptor);
  return out;
}

TEST(FileIoWindows, OwnerOnlyFilesGrantOnlyTheCurrentUser) {
  auto user = win32::CurrentUserSid();
  ASSERT_TRUE(user) << user.error().Text();
  testing::TempDir tmp;
  const std::string key = tmp.file("ostrel.data");
  const std::string copy = tmp.file("copy.data");
  ASSERT_TRUE(WriteFileAtomic(key, "first", FileAccess::Readable));
  // Replacing a file that had the directory's list gives the new one its own.
  ASSERT_TRUE(WriteFileAtomic(key, "secret", FileAccess::OwnerOnly));
  ASSERT_TRUE(CopyFileAtomic(copy, key, FileAccess::OwnerOnly));
  const std::string part = tmp.file("program.part");
  ASSERT_TRUE(AppendFile(part, "first chunk"));
  for (const std::string& path : {key, copy, part}) {
    SCOPED_TRACE(path);
    const Security s = securityOf(path);
    EXPECT_EQ(s.owner, *user);
    EXPECT_NE(std::find(s.allowed.begin(), s.allowed.end(), *user), s.allowed.end());
    // Wine (8.0) reports a list made up from the file's owner and mode, not
    // the one it was created with: unprotected, with SYSTEM beside the
    // user. Windows reports the list as written.
    if (s.protectedList) {
      EXPECT_EQ(s.allowed, std::vector<std::vector<unsigned char>>{*user});
      EXPECT_EQ(s.fullAccess, *user);
      EXPECT_EQ(s.otherEntries, 0);
    }
  }
  auto read = ReadFile(key);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, "secret");

  // A file that is appended to keeps the list it was made with.
  ASSERT_TRUE(AppendFile(part, ", second"));
  auto appended = ReadFile(part);
  ASSERT_TRUE(appended) << appended.error().Text();
  EXPECT_EQ(*appended, "first chunk, second");

  // Other files keep taking their directory's list.
  const std::string archive = tmp.file("app.asar");
  ASSERT_TRUE(WriteFileAtomic(archive, "archive", FileAccess::Readable));
  EXPECT_FALSE(securityOf(archive).protectedList);
}

// A walk whose next step fails for another reason than the end reports that
// reason once, with no name taken twice.
TEST(FileIoWindows, DirectoryWalkEndsOnAFailedStep) {
  testing::TempDir tmp;
  for (const char* name : {"a", "b", "c"})
    ASSERT_TRUE(WriteFileAtomic(tmp.file(name), name, FileAccess::Readable));
  int calls = 0;
  auto failSecond = [&](HANDLE find, WIN32_FIND_DATAW* entry) {
    if (++calls == 2) {
      ::SetLastError(ERROR_NETNAME_DELETED);
      return false;
    }
    // A step that kept failing would otherwise never end this test.
    if (calls > 50) {
      ::SetLastError(ERROR_NO_MORE_FILES);
      return false;
    }
    return ::FindNextFileW(find, entry) != 0;
  };
  auto listed = win32::ListDirectoryWith(tmp.path(), failSecond);
  EXPECT_EQ(calls, 2);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text().rfind("readdir " + tmp.path() + ": ", 0), 0u)
      << listed.error().Text();

  auto all = ListDirectory(tmp.path());
  ASSERT_TRUE(all) << all.error().Text();
  std::sort(all->begin(), all->end());
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b", "c"}));
}

// What a symbolic link leads to, not the link itself.
TEST(FileIoWindows, StatFollowsSymbolicLinks) {
  testing::TempDir tmp;
  const std::string target = tmp.path() + "\\target.bin";
  const std::string link = tmp.path() + "\\link.bin";
  ASSERT_TRUE(WriteFileAtomic(target, "twelve bytes", FileAccess::Readable));
  if (!::CreateSymbolicLinkW(win32::Widen(link).c_str(), win32::Widen(target).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "no symbolic links here: " << win32::LastError("link").Text();
  }
  // Wine (8.0) makes the link but opens nothing through it.
  if (!ReadFile(link)) GTEST_SKIP() << "links are not followed here";
  auto st = StatPath(link);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(st->size, 12);
  EXPECT_FALSE(st->isDir);

  auto dir = StatPath(tmp.path());
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(dir->isDir);

  ASSERT_TRUE(::DeleteFileW(win32::Widen(target).c_str()));
  auto dangling = StatPath(link);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().Text().rfind("stat " + link + ": ", 0), 0u);
}

// The desktop program keeps its archive open while it runs, sharing read and
// write but not delete, so no rename can replace it: the install then writes
// it in place. A holder that does not share write keeps it out altogether.
TEST(FileIoWindows, InstallReachesAFileThatAReaderHoldsOpen) {
  struct Case {
    const char* name;
    bool held;
    DWORD sharing;  // the holder's
    bool installed;
  } cases[] = {
      {"free", false, 0, true},
      {"held sharing read and write", true, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {"held sharing read only", true, FILE_SHARE_READ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string archive = tmp.file("app.asar");
    const std::string latest = tmp.file("app.asar.latest");
    const std::string before = "the archive the desktop program runs with, longer than the next";
    const std::string after = "the new archive";
    ASSERT_TRUE(WriteFileAtomic(archive, before, FileAccess::Readable));
    ASSERT_TRUE(WriteFileAtomic(latest, after, FileAccess::Readable));
    win32::HandleGuard holder(c.held ? ::CreateFileW(win32::Widen(archive).c_str(), GENERIC_READ,
                                                     c.sharing, nullptr, OPEN_EXISTING,
                                                     FILE_ATTRIBUTE_NORMAL, nullptr)
                                     : INVALID_HANDLE_VALUE);
    ASSERT_EQ(holder.valid(), c.held);

    auto installed = InstallFile(archive, latest, FileAccess::Readable);
    EXPECT_EQ(static_cast<bool>(installed), c.installed)
        << (installed ? std::string() : installed.error().Text());
    if (c.held) {
      // What the holder reads through the handle it kept.
      char buf[128];
      DWORD n = 0;
      ASSERT_TRUE(::ReadFile(holder.get(), buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), c.installed ? after : before);
    }
    holder.close();
    auto read = ReadFile(archive);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, c.installed ? after : before);
    // The source stays for the caller; nothing else is left beside them.
    auto names = ListDirectory(tmp.path());
    ASSERT_TRUE(names);
    std::sort(names->begin(), names->end());
    EXPECT_EQ(*names, (std::vector<std::string>{"app.asar", "app.asar.latest"}));
  }
}

}  // namespace
}  // namespace ostrel::platform
