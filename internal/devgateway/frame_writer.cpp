#include "internal/devgateway/frame_writer.h"

#include <boost/asio/write.hpp>

namespace ostrel::devgateway {

FrameWriter::FrameWriter(tcp::socket& socket)
    : socket_(socket), turn_(socket.get_executor(), net::steady_timer::time_point::max()) {}

awaitable<error_code> FrameWriter::Send(std::string frame) {
  // At most two senders per connection (the origin relay and the control
  // answers), so waking them all and letting them re-check is cheap.
  while (busy_ && !failed_) {
    co_await turn_.async_wait(use_nothrow);
  }
  if (failed_) co_return failed_;
  busy_ = true;
  auto [ec, n] = co_await net::async_write(socket_, net::buffer(frame), use_nothrow);
  busy_ = false;
  if (ec && !failed_) failed_ = ec;
  turn_.cancel();
  co_return ec;
}

void FrameWriter::Close() {
  if (!failed_) failed_ = net::error::operation_aborted;
  turn_.cancel();
}

}  // namespace ostrel::devgateway
