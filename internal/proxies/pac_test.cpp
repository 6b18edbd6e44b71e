#include "internal/proxies/pac.h"

#include "internal/proxies/utils.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

const std::string kHead = "function FindProxyForURL(url, host) {\n   ";
const std::string kTail = "\n    return \"DIRECT\";\n}";

UserKey keyWith(std::vector<std::vector<std::string>> rules) {
  UserKey key;
  for (auto& domains : rules) {
    UserDomainRule rule;
    rule.Domains = std::move(domains);
    key.DomainRules.push_back(std::move(rule));
  }
  return key;
}

std::string clause(const std::string& test) {
  return "if (" + test + ") {\n\treturn \"PROXY 127.0.0.1:8080\"; \n}";
}

TEST(PAC, ClauseForEachKindOfPattern) {
  const UserKey key =
      keyWith({{"*.example.com", ".example.com"}, {}, {"example.com", ".a*b", "example.com"}});
  const std::string expected =
      kHead + clause("host.match(/^.*\\.example\\.com$/)") + "\n" +
      clause("host.endsWith(\".example.com\")") + "\n" + clause("host == \"example.com\"") + "\n" +
      clause("host.match(/^\\.a.*b$/)") + "\n" + clause("host == \"example.com\"") + kTail;
  EXPECT_EQ(BuildPACScript(key, "127.0.0.1:8080"), expected);
}

TEST(PAC, NoDomainsGivesHeadThenTail) {
  EXPECT_EQ(BuildPACScript(keyWith({{}, {}}), "127.0.0.1:1"), kHead + kTail);
}

TEST(PAC, WildcardKeepsOtherRegexCharacters) {
  // Only dots and stars are rewritten; a plus keeps its regular-expression meaning.
  EXPECT_EQ(BuildPACScript(keyWith({{"a+b.*"}}), "127.0.0.1:8080"),
            kHead + clause("host.match(/^a+b\\..*$/)") + kTail);
}

// Patterns come from keys that gateways can replace: none of them may end a
// literal early and so add code to the script.
TEST(PAC, PatternsCannotBreakOutOfTheirLiteral) {
  struct Case {
    std::string domain;
    std::string test;
  };
  const Case cases[] = {
      {"a\"); alert(1); (\"", "host == \"a\\\"); alert(1); (\\\"\""},
      {".x\\\"y", "host.endsWith(\".x\\\\\\\"y\")"},
      {"line\nbreak", "host == \"line\\nbreak\""},
      {"cr\rx", "host == \"cr\\rx\""},
      {"ls\xE2\x80\xA8x", "host == \"ls\\u2028x\""},
      {"*/); alert(1); (/", "host.match(/^.*\\/); alert(1); (\\/$/)"},
      {"*[/]x", "host.match(/^.*\\[\\/]x$/)"},
      {"*\\", "host.match(/^.*\\\\$/)"},
      {"*\nx", "host.match(/^.*\\nx$/)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPACScript(keyWith({{c.domain}}), "127.0.0.1:8080"),
              kHead + clause(c.test) + kTail)
        << c.test;
  }
}

TEST(PAC, FallbackScriptIs57Bytes) {
  EXPECT_EQ(FallbackPACScript().size(), 57u);
  EXPECT_EQ(Base64Encode(FallbackPACScript()),
            "ZnVuY3Rpb24gRmluZFByb3h5Rm9yVVJMKHVybCwgaG9zdCkgewoJcmV0dXJuICJESVJFQ1QiOwp9");
}

}  // namespace
}  // namespace ostrel::proxies
