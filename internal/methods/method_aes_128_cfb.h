// "aes-128-cfb": AES-128 (a 16-byte key) in CFB-128 mode.
#pragma once

#include "internal/methods/method_aes_cfb.h"

namespace ostrel::methods {

using AES128CFBMethod = AESCFBMethod<16>;
extern template class AESCFBMethod<16>;

}  // namespace ostrel::methods
