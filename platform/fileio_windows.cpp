#include "platform/fileio_windows.h"
#include "platform/fileio.h"

#include "ground/utils/string.h"
#include "platform/crypto.h"
#include "platform/win32.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ostrel::platform {

using win32::HandleGuard;

namespace {

Error sysError(const std::string& op, const std::string& path, DWORD err) {
  return win32::SystemError(op + " " + path, err);
}

HANDLE openForReading(const std::string& path) {
  return ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

bool writeAll(HANDLE h, const char* data, std::size_t n) {
  while (n > 0) {
    DWORD written = 0;
    const DWORD part = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::WriteFile(h, data, part, &written, nullptr)) return false;
    data += written;
    n -= written;
  }
  return true;
}

// Reads `h` to its end in pieces of at most `chunk` bytes, handing each to
// `sink(data, n)`, which returns 0 to go on or an error code to stop.
template <class Sink>
DWORD readEach(HANDLE h, std::size_t chunk, Sink sink) {
  std::vector<char> buf(chunk);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD err = ::GetLastError();
      return err == ERROR_BROKEN_PIPE ? 0 : err;
    }
    if (n == 0) return 0;
    if (DWORD err = sink(buf.data(), static_cast<std::size_t>(n)); err != 0) return err;
  }
}

std::string temporaryName(const std::string& path) {
  unsigned char random[6];
  std::string name = path + ".tmp-";
  if (RandomBytes(random, sizeof random)) {
    name += utils::HexLower(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
  } else {
    name += std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(::GetTickCount64());
  }
  return name;
}

// The security of an owner-only file, as mode 0600 is on POSIX: the current
// user owns it, and its access list grants that user everything and nobody
// else anything. The list is protected, so nothing of the directory's list
// is inherited.
class OwnerOnlySecurity {
 public:
  Result<void> Init() {
    auto user = win32::CurrentUserSid();
    if (!user) return Error("owner-only access: " + user.error().Text());
    sid_ = std::move(*user);
    PSID sid = sid_.data();

    const DWORD aclSize =
        sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid);
    acl_.resize(aclSize);
    auto* acl = reinterpret_cast<PACL>(acl_.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return win32::LastError("owner-only access: make the access list");
    }
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), &descriptor_, FALSE};
    return {};
  }

  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Writes into a fresh temporary file beside `path` with `fill`, flushes it
// and moves it over `path` (replacing, written through; the moved file keeps
// its own security). `fill` returns 0 or an error code. Files inherit the
// access rights of their directory, except owner-only ones.
template <class Fill>
Result<void> replaceWith(const std::string& path, FileAccess access, Fill fill) {
  OwnerOnlySecurity ownerOnly;
  SECURITY_ATTRIBUTES* security = nullptr;
  if (access == FileAccess::OwnerOnly) {
    if (auto made = ownerOnly.Init(); !made) return made.error();
    security = ownerOnly.Attributes();
  }
  const std::string tmp = temporaryName(path);
  const std::wstring wideTmp = win32::Widen(tmp);
  HandleGuard h(::CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return sysError("create", tmp, ::GetLastError());
  auto fail = [&](const std::string& op, DWORD err) -> Result<void> {
    h.close();
    ::DeleteFileW(wideTmp.c_str());
    return sysError(op, tmp, err);
  };
  if (DWORD err = fill(h.get()); err != 0) return fail("write", err);
  if (!::FlushFileBuffers(h.get())) return fail("sync", ::GetLastError());
  if (!h.close()) return fail("close", ::GetLastError());
  if (!::MoveFileExW(wideTmp.c_str(), win32::Widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(wideTmp.c_str());
    return sysError("rename", path, err);
  }
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access) {
  return replaceWith(path, access, [&](HANDLE h) -> DWORD {
    return writeAll(h, data.data(), data.size()) ? 0 : ::GetLastError();
  });
}

Result<void> CopyFileAtomic(const std::string& destination, const std::string& source,
                            FileAccess access) {
  HandleGuard in(openForReading(source));
  if (!in.valid()) return sysError("open", source, ::GetLastError());
  return replaceWith(destination, access, [&](HANDLE out) -> DWORD {
    return readEach(in.get(), 64 * 1024, [&](const char* data, std::size_t n) -> DWORD {
      return writeAll(out, data, n) ? 0 : ::GetLastError();
    });
  });
}

// Installing over a file that a reader holds open.
//
// MoveFileExW replaces a file only when every open handle to it shares
// delete; a program that reads its archive usually shares read and write
// only, and then every rename fails with ERROR_ACCESS_DENIED or
// ERROR_SHARING_VIOLATION. CreateFileW still opens such a file for writing
// when the holder shares write ("If the destination file does exist and is
// open, it must have been opened with applicable sharing permissions",
// https://learn.microsoft.com/en-us/windows/win32/fileio/moving-and-replacing-files;
// the sharing rules are in
// https://learn.microsoft.com/en-us/windows/win32/fileio/creating-and-opening-files).
namespace {

bool heldByAnother(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

// Writes the whole file `from` over `to` in place: the same file, new bytes,
// cut to the new length and flushed. 0 or an error code.
DWORD writeInPlace(const std::wstring& to, const std::string& from) {
  HandleGuard in(openForReading(from));
  if (!in.valid()) return ::GetLastError();
  HandleGuard out(::CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.valid()) return ::GetLastError();
  const DWORD err = readEach(in.get(), 64 * 1024, [&](const char* data, std::size_t n) -> DWORD {
    return writeAll(out.get(), data, n) ? 0 : ::GetLastError();
  });
  if (err != 0) return err;
  if (!::SetEndOfFile(out.get()) || !::FlushFileBuffers(out.get())) return ::GetLastError();
  return 0;
}

}  // namespace

Result<void> InstallFile(const std::string& destination, const std::string& source,
                         FileAccess access) {
  // The copy is made and flushed beside the destination first; what follows
  // only moves it or copies it on the same disk.
  const std::string staged = temporaryName(destination);
  if (auto copied = CopyFileAtomic(staged, source, access); !copied) return copied;
  const std::wstring wideStaged = win32::Widen(staged);
  const std::wstring wideDestination = win32::Widen(destination);
  DWORD err = 0;
  // A virus scanner or indexer holds a fresh file for a moment: a few tries,
  // about a second in all, before the destination counts as held.
  static constexpr DWORD kPausesMs[] = {0, 100, 300, 600};
  for (const DWORD pause : kPausesMs) {
    if (pause != 0) ::Sleep(pause);
    if (::MoveFileExW(wideStaged.c_str(), wideDestination.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return {};
    }
    err = ::GetLastError();
    if (!heldByAnother(err)) break;
  }
  if (heldByAnother(err)) err = writeInPlace(wideDestination, staged);
  ::DeleteFileW(wideStaged.c_str());
  if (err != 0) return sysError("install", destination, err);
  return {};
}

Result<void> ReadFileChunks(const std::string& path, std::size_t chunk,
                            const std::function<void(std::string_view)>& sink) {
  HandleGuard h(openForReading(path));
  if (!h.valid()) return sysError("open", path, ::GetLastError());
  const DWORD err = readEach(h.get(), chunk, [&](const char* data, std::size_t n) -> DWORD {
    sink(std::string_view(data, n));
    return 0;
  });
  if (err != 0) return sysError("read", path, err);
  return {};
}

Result<void> AppendFile(const std::string& path, std::string_view data) {
  // A file made here is owner-only like the key file (a transfer becomes a
  // program or archive only through a replacing copy). Without security
  // attributes it would take its directory's access list; on an existing
  // file they are ignored.
  // https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-createfilew
  OwnerOnlySecurity ownerOnly;
  if (auto made = ownerOnly.Init(); !made) return made.error();
  const std::wstring wide = win32::Widen(path);
  HandleGuard h(::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                              ownerOnly.Attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return sysError("open", path, ::GetLastError());
  if (!writeAll(h.get(), data.data(), data.size())) {
    const DWORD err = ::GetLastError();
    h.close();
    ::DeleteFileW(wide.c_str());
    return sysError("write", path, err);
  }
  return {};
}

void RemoveFile(const std::string& path) { ::DeleteFileW(win32::Widen(path).c_str()); }

Result<FileStatus> StatPath(const std::string& path) {
  // A handle opened without FILE_FLAG_OPEN_REPARSE_POINT is the link's
  // target; GetFileAttributesExW would describe a symbolic link itself.
  // Access 0 reads attributes even where reading the file is refused, and
  // FILE_FLAG_BACKUP_SEMANTICS opens directories.
  // https://learn.microsoft.com/en-us/windows/win32/fileio/symbolic-link-effects-on-file-systems-functions
  HandleGuard h(::CreateFileW(win32::Widen(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return sysError("stat", path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION data{};
  if (!::GetFileInformationByHandle(h.get(), &data)) {
    return sysError("stat", path, ::GetLastError());
  }
  FileStatus s;
  s.isDir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  s.size = (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  s.mode = s.isDir ? 040755 : 0100644;
  // 100-nanosecond ticks since 1601-01-01.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
      data.ftLastWriteTime.dwLowDateTime;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
  const std::int64_t sinceEpoch =
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kUnixEpoch);
  s.modTime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(sinceEpoch * 100)));
  return s;
}

namespace win32 {

Result<std::vector<std::string>> ListDirectoryWith(const std::string& path,
                                                   const FindNextFunction& findNext) {
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW entry{};
  const HANDLE find = ::FindFirstFileW(pattern.c_str(), &entry);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return sysError("open", path, err);
  }
  std::vector<std::string> names;
  // FindNextFileW's failure ends the walk whatever its reason: only
  // ERROR_NO_MORE_FILES is the end, anything else is an error of the walk
  // (the entry it leaves behind is the previous one, never a new name).
  // https://learn.microsoft.com/en-us/windows/win32/api/fileapi/nf-fileapi-findnextfilew
  DWORD err = ERROR_NO_MORE_FILES;
  for (;;) {
    const std::wstring_view name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(Narrow(name));
    if (!findNext(find, &entry)) {
      err = ::GetLastError();
      break;
    }
  }
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return sysError("readdir", path, err);
  return names;
}

}  // namespace win32

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  return win32::ListDirectoryWith(
      path, [](HANDLE find, WIN32_FIND_DATAW* entry) { return ::FindNextFileW(find, entry) != 0; });
}

}  // namespace ostrel::platform
