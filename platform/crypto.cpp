// What both crypto backends share.
#include "platform/crypto.h"

namespace ostrel::platform {

std::string Md5Hex(std::string_view data) {
  Md5Hasher h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

}  // namespace ostrel::platform
