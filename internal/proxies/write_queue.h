// The single writer of a connection: whole frames queued on a bounded channel
// and drained by one coroutine, so frames from several coroutines never
// interleave, and a sender that runs ahead of the socket waits for room.
//
// Threading: every call on the socket's strand.
#pragma once

#include "support/core/net.h"
#include "support/errors/error.h"

#include <boost/asio/experimental/channel.hpp>

#include <cstddef>
#include <string>

namespace ostrel::proxies {

class WriteQueue {
 public:
  /// Frames queued at most unless the owner asks for another bound.
  static constexpr std::size_t kDefaultDepth = 8;

  /// `socket` must outlive the queue and its Run().
  explicit WriteQueue(tcp::socket& socket, std::size_t depth = kDefaultDepth);

  /// Queues one whole frame. Waits while `depth` frames are queued; fails once
  /// the queue is closed or finishing.
  awaitable<error_code> Send(std::string frame);

  /// The writer: writes the queued frames (whatever is queued at once goes
  /// out in one write) until the queue is closed, or finishing and empty
  /// (success), or a write fails (its error). Run exactly one.
  awaitable<error_code> Run();

  /// Fails the waiting and later sends and drops the queued frames; Run()
  /// returns once its write in progress, if any, ends. Does not touch the
  /// socket. Idempotent.
  void Close();

  /// Fails the waiting and later sends; Run() writes the frames already
  /// queued, then returns. Does not touch the socket.
  void Finish();

 private:
  tcp::socket& socket_;
  std::size_t depth_;
  net::experimental::channel<void(error_code, std::string)> queue_;
  bool finishing_ = false;
};

}  // namespace ostrel::proxies
