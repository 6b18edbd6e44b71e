#include "internal/devtools/listener.h"

#include "ground/utils/string.h"
#include "internal/devtools/args.h"
#include "support/core/accept.h"
#include "support/logs/logs.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace ostrel::devtools {

namespace {

bool isLocalhost(std::string_view host) {
  constexpr std::string_view name = "localhost";
  return utils::AsciiLower(host) == name;
}

std::string_view unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP address written out; nothing for a name.
std::optional<net::ip::address> ipAddress(std::string_view host) {
  error_code ec;
  auto addr = net::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return addr;
}

}  // namespace

bool IsLoopbackAddress(const net::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return false;
}

Result<tcp::endpoint> ParseEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    return Error("'" + std::string(text) + "' is not HOST:PORT");
  }
  auto port = ParseInt(text.substr(colon + 1), 0, 65535);
  if (!port) return Error("'" + std::string(text) + "': bad port");
  const std::string_view host = unbracketed(text.substr(0, colon));
  const auto addr =
      isLocalhost(host) ? net::ip::address(net::ip::address_v4::loopback()) : ipAddress(host);
  if (!addr) return Error("'" + std::string(text) + "': not an IP address");
  return tcp::endpoint(*addr, static_cast<unsigned short>(*port));
}

Result<tcp::endpoint> ParseLoopbackEndpoint(std::string_view text) {
  auto ep = ParseEndpoint(text);
  if (ep && !IsLoopbackAddress(ep->address())) {
    return Error("'" + std::string(text) + "': only loopback addresses may be used");
  }
  return ep;
}

bool IsLoopbackDestination(std::string_view host) {
  if (isLocalhost(host)) return true;
  const auto addr = ipAddress(unbracketed(host));
  return addr && IsLoopbackAddress(*addr);
}

Result<tcp::endpoint> Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  error_code ec;
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return Error("listen " + EndpointText(ep) + ": " + ec.message());
  return bound;
}

awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string logPrefix,
                           std::function<void(tcp::socket)> serve) {
  // Named, not written in the co_await expression: see core::RunBlocking.
  const std::function<void(const error_code&)> report = [&logPrefix](const error_code& ec) {
    logs::Println(logPrefix + "accept: " + ec.message());
  };
  const std::function<void(tcp::socket, const tcp::endpoint&)> each =
      [&serve](tcp::socket socket, const tcp::endpoint&) { serve(std::move(socket)); };
  co_await core::AcceptLoop(acceptor, each, report);
}

}  // namespace ostrel::devtools
