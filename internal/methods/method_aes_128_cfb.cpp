/*
 * Holds the one instantiation of the 16-byte-key method, which the header declares extern.
 */
#include "internal/methods/method_aes_128_cfb.h"

namespace ostrel::methods {

template class AESCFBMethod<16>;

}  // namespace ostrel::methods
