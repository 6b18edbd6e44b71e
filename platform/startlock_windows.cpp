#include "platform/startlock.h"

#include "platform/win32.h"

#include <windows.h>

namespace ostrel::platform {

namespace {

void closeNative(StartLockHandle::Native handle) {
  if (handle != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace

StartLockHandle& StartLockHandle::operator=(StartLockHandle&& other) noexcept {
  if (this != &other) {
    closeNative(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

StartLockHandle::~StartLockHandle() { closeNative(handle_); }

Result<StartLockHandle> HoldStartLock(const std::string& path) {
  // Others may read and write the file but not delete or rename it while
  // the handle is open; the handle is not inherited, so a started program
  // never holds the file on the launcher's behalf.
  SECURITY_ATTRIBUTES noInherit{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  const HANDLE h = ::CreateFileW(win32::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &noInherit, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win32::LastError("open " + path);
  return StartLockHandle(reinterpret_cast<StartLockHandle::Native>(h));
}

}  // namespace ostrel::platform
