// The local proxy server: what the "start" command runs.
#pragma once

namespace ostrel::proxies {

class Proxy {
 public:
  /// Loads the key and serves until the proxy ends. Returns when start-up
  /// fails or the proxy stops; every orderly end is exit status 0.
  void Start();
};

}  // namespace ostrel::proxies
