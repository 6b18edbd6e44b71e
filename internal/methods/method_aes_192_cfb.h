// "aes-192-cfb": AES-192 (a 24-byte key) in CFB-128 mode.
#pragma once

#include "internal/methods/method_aes_cfb.h"

namespace ostrel::methods {

using AES192CFBMethod = AESCFBMethod<24>;
extern template class AESCFBMethod<24>;

}  // namespace ostrel::methods
