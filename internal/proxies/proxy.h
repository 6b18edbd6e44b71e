// The local proxy server: what the "start" command runs. It listens on the
// loopback address, reads one request head per client connection (CONNECT or
// absolute form) and either hands the connection to a tunnel (a domain rule of
// the key covers the host) or relays its bytes to the host itself. A request
// whose target names no host (origin form, "*") is answered "400 Bad Request"
// and goes nowhere.
#pragma once

#include "ground/errors/error.h"
#include "internal/wire/user_key.h"
#include "support/core/net.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::proxies {

/// Holds no state: every operation works on the process-wide values.
class Proxy {
 public:
  /// Created and held by the launcher while it waits for the proxy, in the
  /// working directory; the proxy ends once it can delete it.
  static constexpr std::string_view kStartLockFile = "start.lock";
  static constexpr int kListenAttempts = 100;
  static constexpr std::uint16_t kDevelopmentPort = 7700;
  /// Largest request head read from a client.
  static constexpr std::uint32_t kHeaderLimit = 64 * 1024;

  /// Loads the key, starts the key updater, applies the start-up arguments,
  /// opens the listener, announces it on standard output, starts the
  /// start-lock watcher and serves until the accept loop ends. Returns when
  /// start-up fails or the accept loop has ended.
  void Start();

  /// The accept loop: one task per connection, on a strand of its own. Running
  /// out of descriptors or memory pauses it for a moment; any other accept
  /// error ends it.
  static awaitable<void> listen(tcp::acceptor acceptor);
  /// Serves one client connection (bound to a strand of its own): reads the
  /// request head and handles it. Owns `conn`: closes it, or hands it to a
  /// tunnel.
  static awaitable<void> listenConn(tcp::socket conn, std::string clientAddr);
  /// The first domain rule of the current key that covers `host`.
  static std::optional<wire::UserDomainRule> ruleForDomain(std::string_view host);
  /// Starts the task that deletes `path` once a second until it succeeds and
  /// then ends the process at once with status 0.
  static void watch(net::any_io_executor executor, std::string path = std::string(kStartLockFile));

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  /// `readAhead`: bytes the client sent behind the request head.
  static awaitable<void> handleConnect(tcp::socket conn, std::string clientAddr, Request request,
                                       std::string readAhead);
  static awaitable<void> handleHTTP(tcp::socket conn, std::string clientAddr, Request request,
                                    std::string readAhead);
};

}  // namespace ostrel::proxies
