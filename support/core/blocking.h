// Blocking work (file writes and copies, digests of finished downloads,
// processes run to completion) happens on this small pool, never on the
// network threads. A coroutine hands work over and waits for it with
// `co_await RunBlocking(fn)`; it resumes on its own executor afterwards.
#pragma once

#include "support/core/net.h"

#include <boost/asio/thread_pool.hpp>

#include <type_traits>
#include <utility>

namespace ostrel::core {

/// The process-wide pool for blocking work (two threads).
net::thread_pool& BlockingPool();

/// Runs `fn` on the blocking pool and returns its result to the awaiting
/// coroutine.
template <class F>
awaitable<std::invoke_result_t<F>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F>;
  co_return co_await net::co_spawn(
      BlockingPool().get_executor(),
      [f = std::move(fn)]() mutable -> awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      net::use_awaitable);
}

}  // namespace ostrel::core
