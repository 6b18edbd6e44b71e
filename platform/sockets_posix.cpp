#include "platform/sockets.h"

namespace ostrel::platform {

void SetListenAddressExclusive(boost::asio::ip::tcp::acceptor& acceptor,
                               boost::system::error_code& ec) {
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace ostrel::platform
