/*
 * Checks that a handler can stop the pool that runs it, and that the default thread count is never
 * zero.
 */
#include "support/netio/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

namespace ostrel::netio {
namespace {

TEST(RuntimeTest, RunReturnsOnceStoppedFromAHandler) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.Threads(), 3u);
  net::post(runtime.Context(), [&runtime] { runtime.Stop(); });
  runtime.Run();
  EXPECT_GE(Runtime().Threads(), 1u);
}

}  // namespace
}  // namespace ostrel::netio
