// Socket options that differ between platforms.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace ostrel::platform {

/// Call on an open listener before it binds: no other socket may bind its
/// address while it holds it. On POSIX that is the system's rule already,
/// and the address is taken even while closed connections of an earlier
/// listener linger on it (SO_REUSEADDR); on Windows, where SO_REUSEADDR
/// would let it share a port another program listens on, it binds
/// exclusively (SO_EXCLUSIVEADDRUSE).
void SetListenAddressExclusive(boost::asio::ip::tcp::acceptor& acceptor,
                               boost::system::error_code& ec);

}  // namespace ostrel::platform
