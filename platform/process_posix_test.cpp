// RunProgram on POSIX: the child's exit status, and 128 + the signal that
// ended it.
#include "platform/process.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(RunProgram, ReturnsTheChildsStatus) {
  auto exited = RunProgram("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 3);

  auto killed = RunProgram("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(killed) << killed.error().Text();
  EXPECT_EQ(*killed, 128 + 9);
}

}  // namespace
}  // namespace ostrel::platform
