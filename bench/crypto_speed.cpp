// Speed of the platform's AES-CFB-128 (the tunnels' cipher) on 64 KiB
// messages: prints encryption and decryption throughput in MB/s for each key
// size. Built for every platform, so that the backends compare in one run.
#include "platform/crypto.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  using ostrel::platform::AesCfb128;
  using ostrel::platform::CipherDirection;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  constexpr std::size_t kMessage = 64 * 1024;
  std::vector<unsigned char> buf(kMessage, 0x5a);
  const std::string iv(16, 'i');
  for (std::size_t keyLen : {16u, 24u, 32u}) {
    auto aes = AesCfb128::Make(std::string(keyLen, 'k'));
    if (!aes) {
      std::fprintf(stderr, "%s\n", aes.error().Text().c_str());
      return 1;
    }
    for (CipherDirection dir : {CipherDirection::Encrypt, CipherDirection::Decrypt}) {
      std::size_t bytes = 0;
      const auto start = Clock::now();
      const auto until = start + std::chrono::duration<double>(seconds);
      while (Clock::now() < until) {
        if (!aes->Crypt(dir, iv, buf.data(), buf.data(), buf.size())) return 1;
        bytes += buf.size();
      }
      const double took = std::chrono::duration<double>(Clock::now() - start).count();
      std::printf("aes-%zu-cfb %s %.1f MB/s\n", keyLen * 8,
                  dir == CipherDirection::Encrypt ? "encrypt" : "decrypt", bytes / took / 1e6);
    }
  }
  return 0;
}
