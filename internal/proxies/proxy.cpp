#include "internal/proxies/proxy.h"

#include "internal/proxies/user_key.h"
#include "support/logs/logs.h"

namespace ostrel::proxies {

void Proxy::Start() {
  auto key = LoadKey();
  if (!key) {
    logs::Println("failed to load key: " + key.error().Text());
    return;
  }
}

}  // namespace ostrel::proxies
