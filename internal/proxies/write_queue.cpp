#include "internal/proxies/write_queue.h"

#include <boost/asio/write.hpp>

#include <vector>

namespace ostrel::proxies {

WriteQueue::WriteQueue(tcp::socket& socket, std::size_t depth)
    : socket_(socket), depth_(depth), queue_(socket.get_executor(), depth) {}

awaitable<error_code> WriteQueue::Send(std::string frame) {
  if (finishing_) co_return net::error::operation_aborted;
  auto [ec] = co_await queue_.async_send(error_code{}, std::move(frame), use_nothrow);
  co_return ec;
}

awaitable<error_code> WriteQueue::Run() {
  std::vector<std::string> batch;
  std::vector<net::const_buffer> buffers;
  for (;;) {
    batch.clear();
    if (!finishing_) {
      auto [ec, frame] = co_await queue_.async_receive(use_nothrow);
      // Cancelled by Finish: what is queued still goes out below.
      if (ec && !(finishing_ && queue_.is_open())) co_return error_code{};
      if (!ec) batch.push_back(std::move(frame));
    }
    // Whatever else is already queued goes out in the same write.
    while (batch.size() < depth_ && queue_.try_receive([&](error_code e, std::string f) {
      if (!e) batch.push_back(std::move(f));
    })) {
    }
    if (batch.empty()) co_return error_code{};  // finishing, and nothing is left
    buffers.clear();
    for (const auto& f : batch) buffers.emplace_back(net::buffer(f));
    auto [wec, n] = co_await net::async_write(socket_, buffers, use_nothrow);
    if (wec) co_return wec;
  }
}

void WriteQueue::Close() {
  // A channel's close wakes its waiting receiver only: the waiting senders
  // are woken (they fail) first.
  queue_.cancel();
  queue_.close();
}

void WriteQueue::Finish() {
  if (finishing_) return;
  finishing_ = true;
  // Wakes the waiting senders (they fail) and a writer waiting for a frame;
  // the queued frames stay.
  queue_.cancel();
}

}  // namespace ostrel::proxies
