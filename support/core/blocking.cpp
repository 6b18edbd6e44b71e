#include "support/core/blocking.h"

namespace ostrel::core {

net::thread_pool& BlockingPool() {
  static net::thread_pool pool(2);
  return pool;
}

net::execution_context::id detail::BlockingJobs::id;

}  // namespace ostrel::core
