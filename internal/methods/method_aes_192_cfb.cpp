/*
 * Holds the one instantiation of the 24-byte-key method, which the header declares extern.
 */
#include "internal/methods/method_aes_192_cfb.h"

namespace ostrel::methods {

template class AESCFBMethod<24>;

}  // namespace ostrel::methods
