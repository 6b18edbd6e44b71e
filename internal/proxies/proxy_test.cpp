// The local proxy server: the rule lookup on the current key (request
// targets: request_target_test.cpp; domain rules: domain_rules_test.cpp;
// client connections over loopback: proxy_posix_test.cpp and the end-to-end
// tests).
#include "internal/proxies/proxy.h"

#include "internal/proxies/current_key.h"
#include "internal/proxies/test_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace ostrel::proxies {
namespace {

using RuleForDomain = WithKey;

TEST_F(RuleForDomain, FirstCoveringDomainInKeyOrderWins) {
  useRules({rule("first", {"other.test", ".example.com"}), rule("second", {"a.example.com", "*"}),
            rule("third", {"only.test"})});
  const std::pair<std::string, std::string> cases[] = {
      {"a.example.com", "first"},  // the later, more specific rule loses
      {"other.test", "first"},
      {"only.test", "second"},  // the catch-all of the second rule comes first
      {"", "second"},
  };
  for (const auto& [host, origin] : cases) {
    auto found = Proxy::ruleForDomain(host);
    ASSERT_TRUE(found) << host;
    EXPECT_EQ(found->OriginHost, origin) << host;
  }

  useRules({rule("only", {".example.com"})});
  EXPECT_FALSE(Proxy::ruleForDomain("example.com"));
  SetCurrentUserKey(nullptr);
  EXPECT_FALSE(Proxy::ruleForDomain("a.example.com"));
}

}  // namespace
}  // namespace ostrel::proxies
