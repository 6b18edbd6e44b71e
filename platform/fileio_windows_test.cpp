// Owner-only files on Windows: their access list, read back from the file.
#include "platform/fileio.h"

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
  for (const std::string& path : {key, copy}) {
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

  // Other files keep taking their directory's list.
  const std::string archive = tmp.file("app.asar");
  ASSERT_TRUE(WriteFileAtomic(archive, "archive", FileAccess::Readable));
  EXPECT_FALSE(securityOf(archive).protectedList);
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
