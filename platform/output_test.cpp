#include "platform/output.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

// Records that do not fit are dropped, and the next record queued reports how
// many went before it. (Empty records write nothing to the test's output.)
TEST(OutputQueue, DropsWhatDoesNotFitAndReportsTheCountWithTheNextRecord) {
  OutputQueue q(StandardStream::Output, 4);
  const PushResult first = q.Push("12345");
  EXPECT_FALSE(first.queued);
  EXPECT_EQ(first.dropped, 1u);
  EXPECT_EQ(q.Push("abcde").dropped, 2u);
  const PushResult back = q.Push("");
  EXPECT_TRUE(back.queued);
  EXPECT_EQ(back.dropped, 2u);
  EXPECT_TRUE(q.Flush(std::chrono::seconds(5)));
  const PushResult next = q.Push("");
  EXPECT_TRUE(next.queued);
  EXPECT_EQ(next.dropped, 0u);
  EXPECT_TRUE(q.Flush(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace ostrel::platform
