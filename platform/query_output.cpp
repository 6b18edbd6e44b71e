#include "platform/device.h"

#include "ground/utils/utf8.h"
#include "platform/system.h"

namespace ostrel::platform {

std::string DecodeQueryOutput(std::string_view raw) {
  std::string text;
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xff &&
      static_cast<unsigned char>(raw[1]) == 0xfe) {
    text = utils::Utf16LeToUtf8(raw.substr(2));
  } else {
    text = ConsoleTextToUtf8(raw);
  }
  std::erase(text, '\r');
  return text;
}

}  // namespace ostrel::platform
