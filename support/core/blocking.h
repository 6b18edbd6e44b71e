// Blocking work (file writes and copies, digests of finished downloads,
// processes run to completion) happens on this small pool, never on the
// network threads. A coroutine hands work over and waits for it with
// `co_await RunBlocking(job)`; it resumes on its own executor afterwards.
#pragma once

#include "support/core/net.h"

#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

namespace ostrel::core {

/// The process-wide pool for blocking work (two threads).
net::thread_pool& BlockingPool();

/// Runs `job` on the blocking pool and returns its result to the awaiting
/// coroutine. The job is moved out of `job`.
///
/// The job must be a named object: g++ 12 destroys a lambda written in place
/// as an argument inside a co_await expression a second time when the
/// coroutine frame ends, so its captures would be freed twice (plain values
/// such as strings are not affected). Taking an lvalue reference makes such a
/// call fail to compile.
template <class F>
awaitable<std::invoke_result_t<F&>> RunBlocking(F& job) {
  using R = std::invoke_result_t<F&>;
  auto task = [f = std::move(job)]() mutable -> awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  };
  return net::co_spawn(BlockingPool().get_executor(), std::move(task), net::use_awaitable);
}

}  // namespace ostrel::core
