#include "platform/win32.h"

#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <climits>

namespace ostrel::platform::win32 {

namespace {

std::wstring toWide(unsigned codePage, std::string_view text) {
  if (text.empty()) return {};
  const int len = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
  const int n = ::MultiByteToWideChar(codePage, 0, text.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), len, out.data(), n);
  return out;
}

}  // namespace

std::wstring Widen(std::string_view utf8) { return toWide(CP_UTF8, utf8); }

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int len = static_cast<int>(std::min<std::size_t>(utf16.size(), INT_MAX));
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::string OemToUtf8(std::string_view oem) { return Narrow(toWide(CP_OEMCP, oem)); }

Error SystemError(const std::string& what, unsigned long code) {
  return Error(what + ": " +
               error_code(static_cast<int>(code), boost::system::system_category()).message());
}

Error LastError(const std::string& what) { return SystemError(what, ::GetLastError()); }

Result<std::vector<unsigned char>> CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return LastError("open the process token");
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool read = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!read) return SystemError("read the process token's user", err);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

Result<PROCESS_INFORMATION> StartProcess(const std::string& verb, const std::string& path,
                                         const std::vector<std::string>& args,
                                         StandardHandles handles, DWORD flags) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::wstring commandLine = Widen(WindowsCommandLine(all));
  // The child inherits the three standard handles and nothing else: the
  // program's other inheritable handles (a socket, a pipe's other end) would
  // stay open in it for as long as it runs.
  // https://learn.microsoft.com/en-us/windows/win32/api/processthreadsapi/nf-processthreadsapi-updateprocthreadattribute
  // (PROC_THREAD_ATTRIBUTE_HANDLE_LIST: inheritable handles, each listed once.)
  std::vector<HANDLE> inherited;
  for (HANDLE h : {handles.in, handles.out, handles.err}) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    if (std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
    DWORD handleFlags = 0;
    if (!::GetHandleInformation(h, &handleFlags) || (handleFlags & HANDLE_FLAG_INHERIT) == 0) {
      continue;  // nothing the child could inherit
    }
    inherited.push_back(h);
  }
  SIZE_T listSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<unsigned char> listBytes(listSize);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBytes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
    return LastError(verb + " " + path);
  }
  struct ListGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
  } listGuard{list};
  if (!inherited.empty() &&
      !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return LastError(verb + " " + path);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = handles.in;
  si.StartupInfo.hStdOutput = handles.out;
  si.StartupInfo.hStdError = handles.err;
  si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(Widen(path).c_str(), commandLine.data(), nullptr, nullptr,
                        inherited.empty() ? FALSE : TRUE, flags | EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, nullptr, &si.StartupInfo, &pi)) {
    return LastError(verb + " " + path);
  }
  return pi;
}

}  // namespace ostrel::platform::win32
