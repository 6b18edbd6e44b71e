// Blocking work (file writes and copies, digests of finished downloads,
// processes run to completion) happens on this small pool, never on the
// network threads. A coroutine hands work over and waits for it with
// `co_await RunBlocking(job)`; it resumes on its own executor afterwards.
//
// The pool outlives every io_context, so work handed over must never hold
// on to a context that is gone: a context's destruction first waits for the
// jobs handed over from it (they finish on their own: the pool keeps
// running), each job hands its result back into the context while that
// wait holds it alive, and whatever is still queued in the context then goes
// with the context, as any pending handler does.
#pragma once

#include "support/core/net.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ostrel::core {

/// The process-wide pool for blocking work (two threads).
net::thread_pool& BlockingPool();

namespace detail {

/// One per execution context: counts the jobs handed to the pool from it,
/// and makes the context's shutdown wait until each has handed back.
class BlockingJobs : public net::execution_context::service {
 public:
  using key_type = BlockingJobs;
  static net::execution_context::id id;

  explicit BlockingJobs(net::execution_context& context) : service(context) {}

  void Begin() {
    std::lock_guard lock(mu_);
    ++open_;
  }
  /// Runs `handBack` while the context is certainly alive, then counts the
  /// job as done.
  template <class HandBack>
  void Finish(HandBack&& handBack) {
    std::lock_guard lock(mu_);
    std::forward<HandBack>(handBack)();
    if (--open_ == 0) idle_.notify_all();
  }

 private:
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return open_ == 0; });
  }

  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t open_ = 0;
};

inline BlockingJobs& JobsOf(const net::any_io_executor& executor) {
  return net::use_service<BlockingJobs>(net::query(executor, net::execution::context));
}

}  // namespace detail

/// Runs `job` on the blocking pool and returns its result to the awaiting
/// coroutine. The job is moved out of `job`; its captures are released on
/// the awaiting coroutine's executor after it resumed. A job that throws
/// rethrows in the coroutine.
///
/// The job must be a named object: g++ 12 destroys a lambda written in place
/// as an argument inside a co_await expression a second time when the
/// coroutine frame ends, so its captures would be freed twice (plain values
/// such as strings are not affected). Taking an lvalue reference makes such a
/// call fail to compile.
template <class F>
awaitable<std::invoke_result_t<F&>> RunBlocking(F& job) {
  using R = std::invoke_result_t<F&>;
  constexpr bool kVoid = std::is_void_v<R>;
  static_assert(kVoid || std::is_default_constructible_v<R>,
                "a job that throws still hands back a value");
  using Value = std::conditional_t<kVoid, bool, R>;
  using Signature =
      std::conditional_t<kVoid, void(std::exception_ptr), void(std::exception_ptr, Value)>;

  auto initiate = [](auto handler, F f) {
    net::any_io_executor back = net::get_associated_executor(handler);
    auto& jobs = detail::JobsOf(back);
    // Counts as work of the context, as any operation in flight does.
    back = net::prefer(back, net::execution::outstanding_work.tracked);
    jobs.Begin();
    net::post(BlockingPool(),
              [&jobs, back = std::move(back), h = std::move(handler), f = std::move(f)]() mutable {
                std::exception_ptr failure;
                Value value{};
                try {
                  if constexpr (kVoid) {
                    f();
                  } else {
                    value = f();
                  }
                } catch (...) {
                  failure = std::current_exception();
                }
                jobs.Finish([&] {
                  net::post(back, [h = std::move(h), f = std::move(f), failure,
                                   value = std::move(value)]() mutable {
                    if constexpr (kVoid) {
                      std::move(h)(failure);
                    } else {
                      std::move(h)(failure, std::move(value));
                    }
                  });
                  back = net::any_io_executor();
                });
              });
  };
  return net::async_initiate<const net::use_awaitable_t<>&, Signature>(
      std::move(initiate), net::use_awaitable, std::move(job));
}

/// Runs `job` on the blocking pool without waiting for it; the context of
/// `executor` is not destroyed before the job has finished and released its
/// captures.
template <class F>
void PostBlocking(const net::any_io_executor& executor, F job) {
  auto& jobs = detail::JobsOf(executor);
  jobs.Begin();
  net::post(BlockingPool(), [&jobs, slot = std::optional<F>(std::move(job))]() mutable {
    // Also when the job throws: its captures go, then it counts as done.
    struct Done {
      detail::BlockingJobs& jobs;
      std::optional<F>& slot;
      ~Done() {
        slot.reset();
        jobs.Finish([] {});
      }
    } done{jobs, slot};
    (*slot)();
  });
}

}  // namespace ostrel::core
