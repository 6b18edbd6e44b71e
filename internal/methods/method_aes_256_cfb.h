// "aes-256-cfb": AES-256 (a 32-byte key) in CFB-128 mode.
#pragma once

#include "internal/methods/method_aes_cfb.h"

namespace ostrel::methods {

using AES256CFBMethod = AESCFBMethod<32>;
extern template class AESCFBMethod<32>;

}  // namespace ostrel::methods
