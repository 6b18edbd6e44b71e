/*
 * Gives the networking code plain answers about endpoints, sockets and error codes. Failures are
 * taken through error_code overloads and come back as an empty text or nullopt, or are dropped
 * when closing, so an unconnected socket or a missing route raises no system_error here.
 */
#include "support/core/net.h"

#include "ground/errors/error.h"

#include <boost/asio/ip/udp.hpp>

namespace ostrel {

std::string EndpointText(const tcp::endpoint& endpoint) {
  const auto addr = endpoint.address();
  // The brackets keep the port's colon apart from those of the address: ::1 with port 80 gives
  // [::1]:80.
  return (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) + ":" +
         std::to_string(endpoint.port());
}

std::string RemoteAddressText(const tcp::socket& socket) {
  error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

bool IsResourceShortage(const boost::system::error_code& ec) noexcept {
  using boost::system::errc::errc_t;
  // The socket layer's own codes, and their generic meaning whatever the
  // category that carries them.
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == errc_t::too_many_files_open ||
         ec == errc_t::too_many_files_open_in_system || ec == errc_t::no_buffer_space ||
         ec == errc_t::not_enough_memory;
}

void CloseSocket(tcp::socket& socket) {
  error_code ignored;
  socket.close(ignored);
}

std::optional<net::ip::address> SourceAddressFor(const net::any_io_executor& executor,
                                                 const net::ip::address& destination) {
  using udp = net::ip::udp;
  udp::socket probe(executor);
  error_code ec;
  probe.open(destination.is_v4() ? udp::v4() : udp::v6(), ec);
  // A datagram socket's connect only picks the route: nothing is sent.
  if (!ec) probe.connect(udp::endpoint(destination, 9), ec);
  if (ec) return std::nullopt;
  // Connecting an unbound datagram socket also fixes its local address, which is read here before
  // the probe closes on return.
  const auto local = probe.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

}  // namespace ostrel
