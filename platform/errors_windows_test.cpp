// The system's error texts reach the program in UTF-8 whatever the system's
// language: they go into logs and JSON, which take nothing else.
#include "ground/utils/utf8.h"
#include "platform/win32.h"

#include <gtest/gtest.h>
#include <boost/system/error_code.hpp>

#include <windows.h>

#include <string>

namespace ostrel::platform {
namespace {

// The system's text for `code` in `language`, UTF-16; empty when the system
// has none in that language.
std::wstring systemText(DWORD code, LANGID language) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring out(text != nullptr ? text : L"", n);
  ::LocalFree(text);
  return out;
}

bool ascii(const std::wstring& text) {
  for (wchar_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Switches the thread's locale and interface language (which the system's
// texts follow) and restores them.
class ThreadLanguage {
 public:
  explicit ThreadLanguage(LANGID language)
      : savedLocale_(::GetThreadLocale()), savedLanguage_(::GetThreadUILanguage()) {
    ::SetThreadLocale(MAKELCID(language, SORT_DEFAULT));
    ::SetThreadUILanguage(language);
  }
  ~ThreadLanguage() {
    ::SetThreadLocale(savedLocale_);
    ::SetThreadUILanguage(savedLanguage_);
  }
  ThreadLanguage(const ThreadLanguage&) = delete;
  ThreadLanguage& operator=(const ThreadLanguage&) = delete;

 private:
  LCID savedLocale_;
  LANGID savedLanguage_;
};

std::string boostText(DWORD code) {
  return boost::system::error_code(static_cast<int>(code), boost::system::system_category())
      .message();
}

// The system's texts go through one conversion from FormatMessageW's UTF-16,
// into UTF-8. Wine answers the program's own language (the system default)
// in English whatever the thread's language, so a non-English text is also
// converted here the same way, from the system's own translations.
TEST(SystemErrorText, NonAsciiTextIsUtf8) {
  EXPECT_EQ(boost::system::detail::message_cp_win32(), static_cast<UINT>(CP_UTF8));
  const DWORD codes[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION};
  const LANGID languages[] = {MAKELANGID(LANG_RUSSIAN, SUBLANG_DEFAULT),
                              MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH),
                              MAKELANGID(LANG_JAPANESE, SUBLANG_DEFAULT)};
  int nonAscii = 0;
  for (LANGID language : languages) {
    ThreadLanguage inThat(language);
    for (DWORD code : codes) {
      SCOPED_TRACE(std::to_string(language) + "/" + std::to_string(code));
      const std::wstring wide = systemText(code, language);
      if (wide.empty()) continue;
      char converted[512];
      const int n =
          ::WideCharToMultiByte(boost::system::detail::message_cp_win32(), 0, wide.c_str(), -1,
                                converted, sizeof converted, nullptr, nullptr);
      ASSERT_GT(n, 0);
      const std::string text(converted, static_cast<std::size_t>(n - 1));
      EXPECT_TRUE(utils::ValidUtf8(text)) << text;
      nonAscii += ascii(wide) ? 0 : 1;
      // Where the system does answer in the thread's language (Windows).
      const std::string own = boostText(code);
      EXPECT_TRUE(utils::ValidUtf8(own)) << own;
      EXPECT_TRUE(utils::ValidUtf8(win32::SystemError("open x", code).Text()));
    }
  }
  EXPECT_GT(nonAscii, 0) << "no non-ASCII system text to convert";
}

}  // namespace
}  // namespace ostrel::platform
