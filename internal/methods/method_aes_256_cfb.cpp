/*
 * Holds the one instantiation of the 32-byte-key method, which the header declares extern.
 */
#include "internal/methods/method_aes_256_cfb.h"

namespace ostrel::methods {

template class AESCFBMethod<32>;

}  // namespace ostrel::methods
