// The network runtime: one io_context run by a small pool of threads, the
// calling thread among them. Connections spread over the threads by their
// strands; blocking work does not belong on these threads.
#pragma once

#include "support/core/net.h"

#include <boost/asio/executor_work_guard.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::netio {

class Runtime {
 public:
  /// `threads` = 0: half the cores, at least one.
  explicit Runtime(unsigned threads = 0);
  /// Stops the context and joins any thread still running it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  net::io_context& Context() noexcept { return ioc_; }
  unsigned Threads() const noexcept { return threads_; }

  /// Runs the context on Threads() - 1 new threads and the calling thread;
  /// returns once Stop() was called and every one of them has left.
  void Run();
  /// Runs the context on Threads() new threads and returns at once (tests,
  /// in-process servers); Stop() or the destructor ends them.
  void RunInBackground();
  /// Makes every thread leave the context; pending work stays pending. Safe
  /// from any thread, also from a handler of the context; idempotent.
  void Stop();
  /// Waits for the threads of RunInBackground to leave (after Stop()), so
  /// that what they used may go before the context does.
  void Join();

 private:
  unsigned threads_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::mutex mu_;
  std::vector<std::thread> pool_;
};

}  // namespace ostrel::netio
