// The system's lookup as the dials use it; loopback only, no name server.
#include "platform/lookup.h"

#include <gtest/gtest.h>

namespace ostrel::platform {
namespace {

TEST(LookupHost, GivesTheAddressesToDialAndTheSystemsReasonWhenThereAreNone) {
  auto found = LookupHost("127.0.0.1", "8080");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 8080));

  auto failed = LookupHost("127.0.0.1", "no-such-service");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("lookup 127.0.0.1: ", 0), 0u) << failed.error().Text();
}

}  // namespace
}  // namespace ostrel::platform
