// The one writer of a connection's frames. Senders on the connection's strand
// wait their turn, so frames never interleave; a sender resumes only when its
// frame has been written, which is what throttles the side that feeds it.
#pragma once

#include "support/core/net.h"
#include "support/errors/error.h"

#include <boost/asio/steady_timer.hpp>

#include <string>

namespace ostrel::devgateway {

/// Holds no buffer of its own: a frame lives in its sender's hands until it
/// is written. All calls on the socket's strand.
class FrameWriter {
 public:
  explicit FrameWriter(tcp::socket& socket);

  /// Writes `frame` whole, after any write in progress. Fails at once after a
  /// failed write or Close.
  awaitable<error_code> Send(std::string frame);

  /// Fails the waiting and later sends. Does not touch the socket.
  void Close();

 private:
  tcp::socket& socket_;
  // Parked senders wait on it; it never expires, cancel() wakes them all.
  net::steady_timer turn_;
  bool busy_ = false;
  error_code failed_;
};

}  // namespace ostrel::devgateway
