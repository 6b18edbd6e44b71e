#include "platform/output.h"

#include <cstdlib>
#include <utility>

namespace ostrel::platform {

OutputQueue::OutputQueue(StandardStream stream, std::size_t maxBytes)
    : stream_(stream), maxBytes_(maxBytes) {}

PushResult OutputQueue::Push(std::string record) {
  std::unique_lock lock(mu_);
  if (bytes_ + record.size() > maxBytes_) {
    ++dropped_;
    return {false, dropped_};
  }
  PushResult result{true, std::exchange(dropped_, 0)};
  bytes_ += record.size();
  records_.push_back(std::move(record));
  if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
  lock.unlock();
  wake_.notify_one();
  return result;
}

void OutputQueue::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !records_.empty() || stopping_; });
    if (records_.empty()) return;
    if (!stopping_) {
      // Records come in bursts (a connection logs several lines within a
      // millisecond): gathering them for a moment costs one wake-up and one
      // write for the lot instead of one of each per record.
      lock.unlock();
      std::this_thread::sleep_for(kGather);
      lock.lock();
    }
    batch.clear();
    std::size_t taken = 0;
    while (!records_.empty() &&
           (batch.empty() || batch.size() + records_.front().size() <= kBatch)) {
      batch += records_.front();
      taken += records_.front().size();
      records_.pop_front();
    }
    writing_ = true;
    lock.unlock();
    WriteStandardStream(stream_, batch);
    if (batch.capacity() > kBatch) batch = std::string();
    lock.lock();
    writing_ = false;
    bytes_ -= taken;
    if (records_.empty()) drained_.notify_all();
  }
}

OutputQueue::~OutputQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
}

bool OutputQueue::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, limit, [this] { return records_.empty() && !writing_; });
}

namespace {

OutputQueue* makeQueue(StandardStream stream) {
  // Never destroyed: the writer thread may outlive static destruction.
  auto* q = new OutputQueue(stream);  // NOLINT(cppcoreguidelines-owning-memory)
  static const bool registered = [] {
    std::atexit([] {
      OutputQueue::Of(StandardStream::Output).Flush(std::chrono::seconds(1));
      OutputQueue::Of(StandardStream::Error).Flush(std::chrono::seconds(1));
    });
    return true;
  }();
  (void)registered;
  return q;
}

}  // namespace

OutputQueue& OutputQueue::Of(StandardStream stream) {
  static OutputQueue* const out = makeQueue(StandardStream::Output);
  static OutputQueue* const err = makeQueue(StandardStream::Error);
  return stream == StandardStream::Output ? *out : *err;
}

}  // namespace ostrel::platform
