#include "internal/devtools/listener.h"

#include "internal/devtools/args.h"
#include "support/logs/logs.h"
#include "support/utils/string/string.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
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

Result<tcp::endpoint> ParseLoopbackEndpoint(std::string_view text) {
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
  if (!IsLoopbackAddress(*addr)) {
    return Error("'" + std::string(text) + "': only loopback addresses may be used");
  }
  return tcp::endpoint(*addr, static_cast<unsigned short>(*port));
}

bool IsLoopbackDestination(std::string_view host) {
  if (isLocalhost(host)) return true;
  const auto addr = ipAddress(unbracketed(host));
  return addr && IsLoopbackAddress(*addr);
}

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  const std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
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
  net::io_context& ioc = static_cast<net::io_context&>(acceptor.get_executor().context());
  for (;;) {
    // Each connection gets a strand: its coroutines never run at once.
    tcp::socket socket(net::make_strand(ioc));
    auto [ec] = co_await acceptor.async_accept(socket, use_nothrow);
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait instead of spinning.
      logs::Println(logPrefix + "accept: " + ec.message());
      net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
      co_await pause.async_wait(use_nothrow);
      continue;
    }
    serve(std::move(socket));
  }
}

}  // namespace ostrel::devtools
