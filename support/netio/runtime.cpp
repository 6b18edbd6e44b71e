#include "support/netio/runtime.h"

#include <algorithm>

namespace ostrel::netio {

namespace {

// Half the cores, at least one. The proxy shares the machine with the
// browsers it serves; and every hand-over of a connection's work between
// threads costs a wake-up, which on two cores took more than a second thread
// gave (a 1 GiB tunnel download ran at 325 MB/s with two threads and 424 MB/s
// with one, at 4.65 and 3.43 CPU seconds per GiB).
unsigned defaultThreads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

}  // namespace

Runtime::Runtime(unsigned threads)
    : threads_(threads == 0 ? defaultThreads() : threads),
      ioc_(static_cast<int>(threads_)),
      // Without the guard the threads would leave as soon as the context ran
      // out of work for a moment (e.g. before the first accept is queued).
      work_(net::make_work_guard(ioc_)) {}

Runtime::~Runtime() {
  Stop();
  Join();
}

void Runtime::Run() {
  {
    std::lock_guard lock(mu_);
    for (unsigned i = 1; i < threads_; ++i) pool_.emplace_back([this] { ioc_.run(); });
  }
  ioc_.run();
  Join();
}

void Runtime::RunInBackground() {
  std::lock_guard lock(mu_);
  for (unsigned i = 0; i < threads_; ++i) pool_.emplace_back([this] { ioc_.run(); });
}

void Runtime::Stop() { ioc_.stop(); }

void Runtime::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(pool_);
  }
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    // A Runtime destroyed on one of its own threads cannot join that thread.
    if (t.joinable()) t.detach();
  }
}

}  // namespace ostrel::netio
