// Which rule covers a host, and the tunnel rule made from it.
#include "internal/proxies/domain_rules.h"

#include "internal/proxies/test_fixtures.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::proxies {
namespace {

struct CoverCase {
  std::string domain;
  std::string host;
  bool covers;
};

TEST(DomainCovers, ByKindOfDomain) {
  const CoverCase cases[] = {
      // suffix
      {".example.com", "a.example.com", true},
      {".example.com", "a.b.example.com", true},
      {".example.com", ".example.com", true},
      {".example.com", "example.com", false},
      {".example.com", "aexample.com", false},
      // exact, case-sensitive
      {"example.com", "example.com", true},
      {"example.com", "Example.com", false},
      {"example.com", "a.example.com", false},
      {"example.com", "example.com.evil", false},
      // wildcard: whole text, any run but a line feed
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", ".example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.example.com.evil", false},
      {"*.Example.com", "a.example.com", false},
      {"*", "", true},
      {"*", "any.host:name", true},
      {"*", "a\nb", false},
      {"a*", "a\n", false},
      {"a\n*", "a\nb", true},
      {"a**b", "ab", true},
      {"*ab*ab", "abab", true},
      {"*aab", "aaab", true},
      {"x*y*z", "xz", false},
      {"x*y*z", "x1y2z", true},
      // every other character stands for itself
      {"a+b*.test", "a+bx.test", true},
      {"a+b*.test", "aab.test", false},
      {"a.c*", "abc", false},
      {"(x)|y*", "(x)|yz", true},
      {"(x)|y*", "x", false},
      {"[ab]*", "a", false},
      {"a\\*", "a\\zz", true},
      {"^a*$", "^abc$", true},
      // a pattern that is not valid UTF-8 covers nothing
      {"\xff*", "\xff", false},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domainCovers(c.domain, c.host), c.covers)
        << "domain=" << c.domain << " host=" << c.host;
  }
}

TEST(TunnelRule, TakesOriginAndDomainsOnly) {
  const wire::UserDomainRule covering = rule("origin.test", {".example.com", "x.test"});
  const wire::UserDomainRule t = tunnelRule(covering, "a.example.com", "443");
  EXPECT_EQ(t.OriginHost, "origin.test");
  EXPECT_EQ(t.OriginPort, 443);
  EXPECT_EQ(t.Domains, covering.Domains);
  EXPECT_EQ(t.Scheme, "tcp");
  EXPECT_EQ(t.Host, "a.example.com");
  EXPECT_EQ(t.Agent, "");
  EXPECT_EQ(tunnelRule(covering, "h", "").OriginPort, 0);
}

}  // namespace
}  // namespace ostrel::proxies
