// The device facilities on Windows: the system's management classes are
// queried through WMI's COM interface, the query command is looked up on the
// search path and run with its standard output captured, the registry is
// read under HKEY_LOCAL_MACHINE and the network interfaces come from the
// adapter list.
#include "platform/device.h"

#include "ground/utils/string.h"
#include "platform/process.h"
#include "platform/win32.h"

#include <winsock2.h>
// In this order: the socket headers before the adapter list's.
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <oleauto.h>
#include <wbemidl.h>
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <vector>

namespace ostrel::platform {

using win32::HandleGuard;

namespace {

std::wstring environmentVariable(const wchar_t* name) {
  const DWORD need = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (need == 0) return {};
  std::wstring value(need, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), need);
  value.resize(n < need ? n : 0);
  return value;
}

std::vector<std::wstring> split(const std::wstring& list, wchar_t sep) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(sep, start), list.size());
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string addressText(const SOCKADDR* addr, unsigned prefix) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  }
  return std::string(buf) + "/" + std::to_string(prefix);
}

// Releases a COM interface on destruction.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (p_ != nullptr) p_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }

 private:
  T* p_ = nullptr;
};

// A BSTR freed on destruction.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text) : b_(::SysAllocStringLen(text.data(), text.size())) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

Error comError(const std::string& what, HRESULT hr) {
  return win32::SystemError("system management: " + what, static_cast<unsigned long>(hr));
}

// The property's value as text: a string as it is, null or empty as "",
// anything else as the system converts it to a string.
std::string variantText(VARIANT& v) {
  if (V_VT(&v) == VT_NULL || V_VT(&v) == VT_EMPTY) return "";
  if (V_VT(&v) != VT_BSTR && FAILED(::VariantChangeType(&v, &v, 0, VT_BSTR))) return "";
  return win32::Narrow(std::wstring_view(V_BSTR(&v), ::SysStringLen(V_BSTR(&v))));
}

// The same query the query command makes for "<alias> get <property>", made
// through WMI's COM interface, which every Windows version has (the command
// is absent from recent ones).
// https://learn.microsoft.com/en-us/windows/win32/wmisdk/example--getting-wmi-data-from-the-local-computer
Result<std::vector<std::string>> queryManagement(const std::wstring& className,
                                                 const std::wstring& property, ULONGLONG limitMs) {
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A thread that already chose the other model keeps it.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) return comError("start COM", init);
  struct Uninitialize {
    bool on;
    ~Uninitialize() {
      if (on) ::CoUninitialize();
    }
  } uninitialize{SUCCEEDED(init)};
  // The process's default security: WMI needs the caller's identity
  // (impersonation). A process that set its own keeps it (RPC_E_TOO_LATE).
  ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);

  ComRef<IWbemLocator> locator;
  HRESULT hr = ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWbemLocator, reinterpret_cast<void**>(locator.out()));
  if (FAILED(hr)) return comError("locator", hr);
  ComRef<IWbemServices> services;
  const Bstr space(L"ROOT\\CIMV2");
  hr = locator->ConnectServer(space.get(), nullptr, nullptr, nullptr,
                              WBEM_FLAG_CONNECT_USE_MAX_WAIT, nullptr, nullptr, services.out());
  if (FAILED(hr)) return comError("connect", hr);
  hr = ::CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                           RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  if (FAILED(hr)) return comError("security", hr);

  const Bstr language(L"WQL");
  const Bstr query(L"SELECT " + property + L" FROM " + className);
  ComRef<IEnumWbemClassObject> rows;
  hr = services->ExecQuery(language.get(), query.get(),
                           WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                           rows.out());
  if (FAILED(hr)) return comError("query " + win32::Narrow(className), hr);
  const Bstr name(property);
  std::vector<std::string> values;
  // The management service can hang: the rows have a deadline, like a run
  // of the query command.
  const ULONGLONG deadline = ::GetTickCount64() + limitMs;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) {
      return Error("system management: query " + win32::Narrow(className) + ": no answer within " +
                   std::to_string(limitMs / 1000) + " s");
    }
    ComRef<IWbemClassObject> row;
    ULONG got = 0;
    hr = rows->Next(static_cast<LONG>(deadline - now), 1, row.out(), &got);
    if (hr == WBEM_S_TIMEDOUT) continue;
    if (FAILED(hr)) return comError("query " + win32::Narrow(className), hr);
    if (got == 0) break;
    VARIANT value;
    ::VariantInit(&value);
    hr = row->Get(name.get(), 0, &value, nullptr, nullptr);
    if (FAILED(hr)) return comError("read " + win32::Narrow(property), hr);
    values.push_back(variantText(value));
    ::VariantClear(&value);
  }
  return values;
}

class WindowsProvider final : public DeviceProvider {
 public:
  static constexpr ULONGLONG kRunLimitMs = 15000;

  // Like the shell: each directory of PATH in order, the name as given and
  // with each extension of PATHEXT.
  Result<std::string> LookPath(std::string_view name) override {
    const std::wstring wideName = win32::Widen(name);
    std::wstring exts = environmentVariable(L"PATHEXT");
    if (exts.empty()) exts = L".COM;.EXE;.BAT;.CMD";
    const std::vector<std::wstring> extensions = split(exts, L';');
    const bool hasExtension = wideName.find(L'.') != std::wstring::npos;
    for (std::wstring dir : split(environmentVariable(L"PATH"), L';')) {
      if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
        dir = dir.substr(1, dir.size() - 2);
      }
      if (dir.empty()) continue;
      if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
      if (hasExtension && isFile(dir + wideName)) return Ok(win32::Narrow(dir + wideName));
      for (const std::wstring& ext : extensions) {
        const std::wstring candidate = dir + wideName + ext;
        if (isFile(candidate)) return Ok(win32::Narrow(candidate));
      }
    }
    return Error("exec: \"" + std::string(name) + "\": executable file not found in %PATH%");
  }

  // The query command takes a second or more per run on some systems; the
  // same query (its arguments compared without case, as the command does)
  // runs once per provider.
  Result<std::string> RunCapture(const std::string& path,
                                 const std::vector<std::string>& args) override {
    std::string key = path;
    for (const std::string& a : args) {
      key.push_back('\n');
      key += utils::AsciiLower(a);
    }
    if (auto it = runs_.find(key); it != runs_.end()) return it->second;
    Result<std::string> result = run(path, args);
    runs_.emplace(std::move(key), result);
    return result;
  }

  Result<std::vector<std::string>> QueryManagement(std::string_view className,
                                                   std::string_view property) override {
    return queryManagement(win32::Widen(className), win32::Widen(property), kRunLimitMs);
  }

  Result<std::string> ReadMachineRegistryString(std::string_view keyPath,
                                                std::string_view valueName) override {
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::Widen(keyPath).c_str(), 0,
                                 KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) return win32::SystemError("registry: open", rc);
    const std::wstring value = win32::Widen(valueName);
    DWORD bytes = 0;
    rc = ::RegGetValueW(key, nullptr, value.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
    std::wstring text;
    if (rc == ERROR_SUCCESS) {
      text.resize(bytes / sizeof(wchar_t) + 1);
      bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      rc = ::RegGetValueW(key, nullptr, value.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    }
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return win32::SystemError("registry: read", rc);
    text.resize(wcsnlen(text.c_str(), text.size()));
    return Ok(win32::Narrow(text));
  }

  Result<std::vector<NetInterface>> Interfaces() override {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buf;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
      buf.resize(size);
      rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
    if (rc != ERROR_SUCCESS) return win32::SystemError("network interfaces", rc);
    std::vector<NetInterface> out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
      NetInterface ni;
      ni.name = win32::Narrow(a->FriendlyName != nullptr ? a->FriendlyName : L"");
      for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const SOCKADDR* addr = u->Address.lpSockaddr;
        if (addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) {
          continue;
        }
        ni.addresses.push_back(addressText(addr, u->OnLinkPrefixLength));
      }
      ni.hardwareAddress.assign(
          reinterpret_cast<const char*>(a->PhysicalAddress),
          std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH));
      out.push_back(std::move(ni));
    }
    return out;
  }

 private:
  static Result<std::string> run(const std::string& path, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HandleGuard readEnd;
    HandleGuard writeEnd;
    if (!::CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) {
      return win32::LastError("run " + path);
    }
    ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    HandleGuard nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                  nullptr));

    auto started = win32::StartProcess("run", path, args, {nul.get(), writeEnd.get(), nul.get()},
                                       CREATE_NO_WINDOW);
    if (!started) return started.error();
    HandleGuard process(started->hProcess);
    HandleGuard thread(started->hThread);
    // Our copy of the write end goes, so that the read ends with the child.
    writeEnd.close();
    nul.close();
    // The system query service can hang: a run that takes longer than the
    // limit is ended and counts as failed, so that start-up goes on.
    std::string raw;
    const ULONGLONG deadline = ::GetTickCount64() + kRunLimitMs;
    bool exited = false;
    for (;;) {
      DWORD available = 0;
      if (::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &available, nullptr) &&
          available > 0) {
        char chunk[4096];
        DWORD n = 0;
        if (::ReadFile(readEnd.get(), chunk, sizeof chunk, &n, nullptr) && n > 0) {
          raw.append(chunk, n);
          continue;
        }
      }
      if (exited) break;
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) {
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), INFINITE);
        return Error("run " + path + ": no answer within " + std::to_string(kRunLimitMs / 1000) +
                     " s");
      }
      // Once it has ended, one more pass takes what is left in the pipe.
      exited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(std::min<ULONGLONG>(
                                                        20, deadline - now))) == WAIT_OBJECT_0;
    }
    DWORD status = 1;
    ::GetExitCodeProcess(process.get(), &status);
    if (status != 0) return Error("run " + path + ": exit status " + std::to_string(status));
    return Ok(DecodeQueryOutput(raw));
  }

  std::map<std::string, Result<std::string>> runs_;
};

}  // namespace

std::unique_ptr<DeviceProvider> NewDeviceProvider() { return std::make_unique<WindowsProvider>(); }

}  // namespace ostrel::platform
