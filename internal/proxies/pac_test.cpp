#include "internal/proxies/pac.h"

#include "internal/wire/base64.h"

#include <gtest/gtest.h>

namespace ostrel::proxies {
namespace {

const std::string kHead = "function FindProxyForURL(url, host) {\n   ";
const std::string kTail = "\n    return \"DIRECT\";\n}";

wire::UserKey keyWith(std::vector<std::vector<std::string>> rules) {
  wire::UserKey key;
  for (auto& domains : rules) {
    wire::UserDomainRule rule;
    rule.Domains = std::move(domains);
    key.DomainRules.push_back(std::move(rule));
  }
  return key;
}

std::string clause(const std::string& test) {
  return "if (" + test + ") {\n\treturn \"PROXY 127.0.0.1:8080\"; \n}";
}

TEST(PAC, ClauseForEachKindOfPattern) {
  const wire::UserKey key =
      keyWith({{"*.example.com", ".example.com"}, {}, {"example.com", ".a*b", "example.com"}});
  const std::string expected =
      kHead + clause("host.match(/^[^\\n]*\\.example\\.com$/)") + "\n" +
      clause("host.endsWith(\".example.com\")") + "\n" + clause("host == \"example.com\"") + "\n" +
      clause("host.match(/^\\.a[^\\n]*b$/)") + "\n" + clause("host == \"example.com\"") + kTail;
  EXPECT_EQ(BuildPACScript(key, "127.0.0.1:8080"), expected);
}

TEST(PAC, NoDomainsGivesHeadThenTail) {
  EXPECT_EQ(BuildPACScript(keyWith({{}, {}}), "127.0.0.1:1"), kHead + kTail);
}

// Patterns come from keys that gateways can replace: none of them may end a
// literal early and so add code to the script, and in a wildcard pattern only
// the star is special, as in the proxy's own lookup. (Tests that run the
// script in a JavaScript engine compare it with that lookup host by host.)
TEST(PAC, PatternsAreEscapedInFull) {
  struct Case {
    std::string domain;
    std::string test;
  };
  const Case cases[] = {
      {"a\"); alert(1); (\"", "host == \"a\\\"); alert(1); (\\\"\""},
      {".x\\\"y", "host.endsWith(\".x\\\\\\\"y\")"},
      {"line\nbreak", "host == \"line\\u000Abreak\""},
      {"ls\xE2\x80\xA8x", "host == \"ls\\u2028x\""},
      {"\xC3\xBC\xF0\x9F\x98\x80", "host == \"\\u00FC\\uD83D\\uDE00\""},
      {"bad\xFF", "host == \"bad\\uDCFF\""},
      {"a+b.*", "host.match(/^a\\+b\\.[^\\n]*$/)"},
      {"*/); alert(1); (/", "host.match(/^[^\\n]*\\/\\); alert\\(1\\); \\(\\/$/)"},
      {"*.+?^${}()|[]/\\", "host.match(/^[^\\n]*\\.\\+\\?\\^\\$\\{\\}\\(\\)\\|\\[\\]\\/\\\\$/)"},
      {"a***b", "host.match(/^a[^\\n]*b$/)"},
      {"*\n\xE2\x80\xA9", "host.match(/^[^\\n]*\\u000A\\u2029$/)"},
      {"*\xFF", "host.match(/^[]$/)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPACScript(keyWith({{c.domain}}), "127.0.0.1:8080"),
              kHead + clause(c.test) + kTail)
        << c.test;
  }
  // The address is a string literal too.
  EXPECT_NE(BuildPACScript(keyWith({{"a"}}), "x\"y").find("\"PROXY x\\\"y\""), std::string::npos);
}

TEST(PAC, FallbackScriptIs57Bytes) {
  EXPECT_EQ(FallbackPACScript().size(), 57u);
  EXPECT_EQ(wire::Base64Encode(FallbackPACScript()),
            "ZnVuY3Rpb24gRmluZFByb3h5Rm9yVVJMKHVybCwgaG9zdCkgewoJcmV0dXJuICJESVJFQ1QiOwp9");
}

}  // namespace
}  // namespace ostrel::proxies
