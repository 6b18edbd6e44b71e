#include "support/netio/dial.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

namespace ostrel::netio {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const std::string a(address);
  auto fail = [&](const char* why) { return Error("address " + a + ": " + why); };
  const auto lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t portStart = lastColon + 1;
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != lastColon) {
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    host = address.substr(1, end - 1);
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  const std::string_view port = address.substr(portStart);
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

namespace {

awaitable<Result<tcp::socket>> resolveAndConnect(net::any_io_executor ex, std::string host,
                                                 std::string port, core::HostLookup& lookup,
                                                 DialFilter filter) {
  // An empty host stands for the local machine. (Named, not a temporary of a
  // conditional inside co_await: g++ 12 frees such a temporary twice.)
  const std::string target = host.empty() ? std::string("localhost") : host;
  std::vector<tcp::endpoint> endpoints;
  error_code literal;
  const auto address = net::ip::make_address(target, literal);
  unsigned long portNumber = 0;
  const bool numericPort = !port.empty() && port.size() <= 5 &&
                           port.find_first_not_of("0123456789") == std::string::npos &&
                           (portNumber = std::stoul(port)) <= 65535;
  if (!literal && numericPort) {
    // An address is dialled as it is: it never waits for a lookup.
    endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
  } else {
    auto resolved = co_await lookup.Lookup(target, port);
    if (!resolved)
      co_return Error("dial tcp " + host + ":" + port + ": " + resolved.error().Text());
    endpoints = std::move(*resolved);
  }
  if (filter) {
    std::optional<Error> refused;
    std::erase_if(endpoints, [&](const tcp::endpoint& ep) {
      auto r = filter(ep);
      if (!r && !refused) refused = r.error();
      return !r;
    });
    if (endpoints.empty() && refused)
      co_return Error("dial tcp " + host + ":" + port + ": " + refused->Text());
  }
  // Each address in turn, as a range connect would; but a socket that cannot
  // be opened (no descriptor left) fails with its own error, which a range
  // connect reports as a cancellation.
  tcp::socket sock(ex);
  error_code cec = net::error::not_found;
  for (const auto& ep : endpoints) {
    CloseSocket(sock);
    sock.open(ep.protocol(), cec);
    if (cec) continue;
    // Switched once here, so the connect does not switch it again; reads
    // and writes on a dialled socket never block.
    sock.non_blocking(true, cec);
    if (cec) continue;
    std::tie(cec) = co_await sock.async_connect(ep, use_nothrow);
    if (!cec || cec == net::error::operation_aborted) break;
  }
  if (cec) co_return Error("dial tcp " + host + ":" + port + ": " + cec.message(), cec);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  co_return std::move(sock);
}

awaitable<void> sleepFor(net::any_io_executor ex, std::chrono::steady_clock::duration d) {
  net::steady_timer t(ex, d);
  co_await t.async_wait(use_nothrow);
}

}  // namespace

awaitable<Result<tcp::socket>> DialTimeout(net::any_io_executor ex, const std::string& address,
                                           std::chrono::steady_clock::duration timeout,
                                           core::HostLookup& lookup, DialFilter filter) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return hp.error();
  using namespace net::experimental::awaitable_operators;
  // One limit for the lookup and the connect together: the timer cancels
  // whichever is under way (a lookup left running has its answer dropped).
  auto r = co_await (resolveAndConnect(ex, hp->first, hp->second, lookup, std::move(filter)) ||
                     sleepFor(ex, timeout));
  if (r.index() == 1) co_return Error("dial tcp " + address + ": i/o timeout");
  co_return std::move(std::get<0>(r));
}

}  // namespace ostrel::netio
