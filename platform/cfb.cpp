#include "platform/cfb.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ostrel::platform::cfb {

void XorInto(unsigned char* out, const unsigned char* a, const unsigned char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

Result<void> Decrypt(const BlockFunction& encryptBlocks, const unsigned char* iv,
                     const unsigned char* in, unsigned char* out, std::size_t n) {
  constexpr std::size_t kPassBlocks = 512;  // 8 KiB of keystream per pass
  thread_local unsigned char input[kPassBlocks * 16];
  thread_local unsigned char keystream[kPassBlocks * 16];
  unsigned char previous[16];
  std::memcpy(previous, iv, 16);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t len = std::min(n - done, sizeof keystream);
    const std::size_t blocks = (len + 15) / 16;
    std::memcpy(input, previous, 16);
    std::memcpy(input + 16, in + done, (blocks - 1) * 16);
    // The next pass chains from this pass's last ciphertext block; it is
    // read before `out`, which may be `in`, is written.
    if (done + len < n) std::memcpy(previous, in + done + len - 16, 16);
    if (auto r = encryptBlocks(input, keystream, blocks); !r) return r;
    XorInto(out + done, in + done, keystream, len);
    done += len;
  }
  return {};
}

}  // namespace ostrel::platform::cfb
