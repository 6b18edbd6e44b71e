#include "support/netio/write_queue.h"

#include "support/logs/escape.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <utility>

namespace ostrel::netio {

WriteQueue::WriteQueue(tcp::socket& socket, std::size_t depth)
    : socket_(socket),
      depth_(depth),
      room_(socket.get_executor(), net::steady_timer::time_point::max()) {}

void WriteQueue::Bind(std::weak_ptr<void> owner, EndHandler onEnd) {
  owner_ = std::move(owner);
  onEnd_ = std::move(onEnd);
}

awaitable<error_code> WriteQueue::Send(std::string frame) {
  while (!closed_ && !finishing_ && queued_.size() >= depth_) {
    co_await room_.async_wait(use_nothrow);
  }
  if (closed_ || finishing_) co_return net::error::operation_aborted;
  if (writing_) {
    queued_.push_back(std::move(frame));
    co_return error_code{};
  }
  auto keep = owner_.lock();
  if (!keep) co_return net::error::operation_aborted;  // the owner is going away
  queued_.push_back(std::move(frame));
  writing_ = true;
  // Runs here up to its first write, which goes to the socket at once.
  net::co_spawn(socket_.get_executor(), write(std::move(keep)), ReportEscape);
  co_return error_code{};
}

// The parameter keeps the owner, and with it the queue and the socket, alive.
awaitable<void> WriteQueue::write(std::shared_ptr<void> /*keep*/) {
  std::vector<net::const_buffer> buffers;
  while (!closed_ && !queued_.empty()) {
    // Whatever is queued goes out in one write.
    auto batch = std::exchange(queued_, {});
    room_.cancel();
    buffers.clear();
    for (const auto& f : batch) buffers.emplace_back(net::buffer(f));
    auto [ec, n] = co_await net::async_write(socket_, buffers, use_nothrow);
    if (ec && !closed_) {
      writing_ = false;
      Close();
      end(ec);
      co_return;
    }
  }
  writing_ = false;
  if (finishing_ && !closed_) end(error_code{});
}

void WriteQueue::end(error_code ec) {
  if (onEnd_) onEnd_(ec);
}

void WriteQueue::Close() {
  closed_ = true;
  queued_.clear();
  room_.cancel();
}

void WriteQueue::Finish() {
  if (finishing_ || closed_) return;
  finishing_ = true;
  room_.cancel();
  if (writing_) return;  // the writer tells once the queue is empty
  // Nothing queued: told on the strand, never from inside this call.
  net::post(socket_.get_executor(), [this, keep = owner_.lock()] {
    if (keep && !closed_) end(error_code{});
  });
}

}  // namespace ostrel::netio
