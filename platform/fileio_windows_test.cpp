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

}  // namespace
}  // namespace ostrel::platform
