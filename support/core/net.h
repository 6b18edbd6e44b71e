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

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace ostrel {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;

/// Completion token for coroutines that take errors as values:
/// `auto [ec, n] = co_await sock.async_read_some(buf, use_nothrow);`
inline constexpr auto use_nothrow = net::as_tuple(net::use_awaitable);

using Strand = net::strand<net::io_context::executor_type>;

/// `endpoint` as "host:port" ("[v6]:port" for IPv6).
std::string EndpointText(const tcp::endpoint& endpoint);

/// The peer of a connected socket as EndpointText gives it; empty when it is
/// not connected.
std::string RemoteAddressText(const tcp::socket& socket);

/// Whether `ec` says this machine ran short of descriptors, buffer space or
/// memory: waiting or retrying at once does not help, freeing something does.
bool IsResourceShortage(const boost::system::error_code& ec) noexcept;

/// Closes `socket`, ignoring any error: for an owner that is done with it.
void CloseSocket(tcp::socket& socket);

/// The local address the system would send from to reach `destination`
/// now, asked without sending anything (a datagram socket's connect); nothing
/// when no route leads there. A connection whose own local address differs
/// was made over another route than the one in use now.
std::optional<net::ip::address> SourceAddressFor(const net::any_io_executor& executor,
                                                 const net::ip::address& destination);

/// What one read on a readable socket brought: `n` bytes at the start of the
/// buffer that `take()` returned, or the error that ended the wait or the read
/// (`net::error::eof` at the end of the stream). The caller resumes on the
/// thread that read, so a thread's scratch buffer still holds the bytes.
struct ReadResult {
  boost::system::error_code ec;
  std::size_t n = 0;
};

/// Waits until `socket` is readable, then reads what is there without blocking
/// into the buffer that `take()` returns at that moment (a
/// `net::mutable_buffer`), so a connection that waits holds no buffer. A
/// wake-up that finds nothing to read waits again. Set the socket
/// non-blocking first: the read must not block the thread.
template <class TakeBuffer>
awaitable<ReadResult> ReadWhenReadable(tcp::socket& socket, TakeBuffer take) {
  for (;;) {
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, use_nothrow);
    if (wec) co_return ReadResult{wec, 0};
    ReadResult r;
    r.n = socket.read_some(take(), r.ec);
    if (r.ec == net::error::would_block || r.ec == net::error::try_again) continue;
    co_return r;
  }
}

}  // namespace ostrel
