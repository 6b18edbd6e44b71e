// The local proxy server: what the "start" command runs. It listens on the
// loopback address, reads one request head per client connection (CONNECT or
// absolute form) and either hands the connection to a tunnel (a domain rule of
// the key covers the host) or relays its bytes to the host itself. A request
// whose target names no host (origin form, "*") is answered "400 Bad Request"
// and goes nowhere.
#pragma once

#include "internal/proxies/user_key.h"
#include "support/core/net.h"
#include "support/errors/error.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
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
  /// Limit of a direct connection to a requested host: generous, as the
  /// system's own connect limit would be.
  static constexpr std::chrono::seconds kDirectDialTimeout{30};
  /// Bytes read at a time by a direct relay.
  static constexpr std::size_t kRelayBufferSize = 16 * 1024;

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
  static awaitable<void> listenConn(tcp::socket conn);
  /// The first domain rule of the current key that covers `host`.
  static std::optional<UserDomainRule> ruleForDomain(std::string_view host);
  /// Starts the task that deletes `path` once a second until it succeeds and
  /// then ends the process at once with status 0.
  static void watch(net::any_io_executor executor, std::string path = std::string(kStartLockFile));

 private:
  using Request = boost::beast::http::request<boost::beast::http::empty_body>;

  /// `readAhead`: bytes the client sent behind the request head.
  static awaitable<void> handleConnect(tcp::socket conn, Request request, std::string readAhead);
  static awaitable<void> handleHTTP(tcp::socket conn, Request request, std::string readAhead);
};

/// Where a request goes, from its request target.
struct RequestTarget {
  /// The URL's scheme in lower case; the handler's default ("https" for
  /// CONNECT, "http" otherwise) when the target has none.
  std::string scheme;
  /// The URL's host, with its port if it has one, as sent (empty for an
  /// origin-form target).
  std::string authority;
  /// `authority` with the scheme's default port when it holds no ":".
  std::string address;
  /// Path and query in origin form ("/" for an empty path).
  std::string originForm;
};

/// Reads a request target: authority form (CONNECT), absolute form, origin
/// form or "*". An error means the request cannot be served.
Result<RequestTarget> requestTarget(bool isConnect, std::string_view target);

/// Whether the domain D of a rule covers `host`: D with "*" is a whole-text
/// pattern in which each "*" stands for any run of characters except a line
/// feed; D beginning with "." is a suffix; any other D must equal the host.
/// Byte by byte, case-sensitive.
bool domainCovers(std::string_view domain, std::string_view host);

/// The first rule of `key` with a domain that covers `host`.
std::optional<UserDomainRule> ruleForDomain(const UserKey& key, std::string_view host);

/// The rule a tunnel is made with: the covering rule's origin and domains,
/// the requested host and port, scheme "tcp", no agent.
UserDomainRule tunnelRule(const UserDomainRule& covering, std::string host, std::string_view port);

/// Whether a Connection header of the request names "upgrade".
bool asksUpgrade(const boost::beast::http::fields& headers);

/// The request head sent on to the origin: request line in origin form with
/// the client's version ("HTTP/1.0" for 1.0, "HTTP/1.1" otherwise), the Host
/// header (the target's authority, else the client's Host), the client's
/// other headers in their order without "Proxy-Connection", and
/// "Connection: close" in place of any Connection header (except for
/// protocol upgrades, whose Connection header stays).
std::string originFormHead(std::string_view method, const RequestTarget& target,
                           const boost::beast::http::fields& headers, unsigned version = 11);

}  // namespace ostrel::proxies
