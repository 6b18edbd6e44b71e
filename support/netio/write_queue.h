// The single writer of a connection: whole frames queued and written by one
// writer at a time, so frames from several coroutines never interleave, and a
// sender that runs ahead of the socket waits for room. The writer runs only
// while frames are queued: an idle connection holds no writer and no queue
// storage.
//
// Threading: every call on the socket's strand.
#pragma once

#include "ground/errors/error.h"
#include "support/core/net.h"

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::netio {

class WriteQueue {
 public:
  /// Frames queued at most unless the owner asks for another bound.
  static constexpr std::size_t kDefaultDepth = 8;

  /// How the writing ended: a failed write (its error; later sends fail), or
  /// Finish with everything queued written (success). Never after Close.
  using EndHandler = std::function<void(error_code)>;

  /// `socket` must outlive the queue.
  explicit WriteQueue(tcp::socket& socket, std::size_t depth = kDefaultDepth);

  /// Before the first Send: the writer keeps `owner` (which owns the queue
  /// and the socket) alive while it runs, and tells `onEnd` how it ended.
  void Bind(std::weak_ptr<void> owner, EndHandler onEnd);

  /// Queues one whole frame and starts the writer if none runs (the frame
  /// goes to the socket at once when nothing is before it). Waits while
  /// `depth` frames are queued; fails once the queue is closed, finishing or
  /// broken.
  awaitable<error_code> Send(std::string frame);

  /// Fails the waiting and later sends and drops the queued frames; a write
  /// in progress ends on its own. Does not touch the socket. Idempotent.
  void Close();

  /// Fails the waiting and later sends; the frames already queued are
  /// written, then the end handler is told.
  void Finish();

 private:
  awaitable<void> write(std::shared_ptr<void> keep);
  void end(error_code ec);

  tcp::socket& socket_;
  std::size_t depth_;
  std::vector<std::string> queued_;
  // Never expires: cancel() wakes the senders waiting for room.
  net::steady_timer room_;
  std::weak_ptr<void> owner_;
  EndHandler onEnd_;
  bool writing_ = false;
  bool finishing_ = false;
  bool closed_ = false;  // closed, or a write failed
};

}  // namespace ostrel::netio
