// Networking vocabulary shared by the asynchronous areas: one io_context run
// by a small pool of threads; every connection's coroutines share a strand.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace ostrel {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;

/// Completion token for coroutines that take errors as values:
/// `auto [ec, n] = co_await sock.async_read_some(buf, use_nothrow);`
inline constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

using Strand = net::strand<net::io_context::executor_type>;

/// The peer of a connected socket as "host:port" ("[v6]:port" for IPv6);
/// empty when it is not connected.
std::string RemoteAddressText(const tcp::socket& socket);

}  // namespace ostrel
