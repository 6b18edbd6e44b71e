// Request targets and the head sent on to the origin.
#include "internal/proxies/request_target.h"

#include "internal/proxies/conn_pool.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::proxies {
namespace {

namespace http = boost::beast::http;

// One row: a target as the client sends it and what requestTarget makes of it. Rows with ok false
// leave the remaining fields empty, since the loop does not look at them.
struct TargetCase {
  const char* name;
  bool isConnect;
  std::string target;
  bool ok;
  std::string scheme, authority, address, originForm;
  // SplitHostPort of the address; empty host and port = it fails to split.
  std::string host, port;
  // False for "[::1]", whose own colons keep the default port from being added. An empty host
  // alone is no failure: ":80" splits into "" and "80".
  bool splits = true;
};

TEST(RequestTarget, SchemesDefaultPortsAndForms) {
  const TargetCase cases[] = {
      {"connect authority", true, "example.com:443", true, "https", "example.com:443",
       "example.com:443", "/", "example.com", "443"},
      {"connect without port", true, "example.com", true, "https", "example.com", "example.com:443",
       "/", "example.com", "443"},
      {"connect http url", true, "http://example.com", true, "http", "example.com",
       "example.com:80", "/", "example.com", "80"},
      {"connect ws url", true, "ws://example.com", true, "ws", "example.com", "example.com:80", "/",
       "example.com", "80"},
      {"connect other scheme", true, "ftp://example.com", true, "ftp", "example.com",
       "example.com:443", "/", "example.com", "443"},
      {"connect bracketed ipv6 without port", true, "[::1]", true, "https", "[::1]", "[::1]", "/",
       "", "", false},
      {"connect bracketed ipv6", true, "[::1]:8443", true, "https", "[::1]:8443", "[::1]:8443", "/",
       "::1", "8443"},
      {"connect junk", true, "example.com:443/x", false},
      {"absolute", false, "http://example.org/a?b=1", true, "http", "example.org", "example.org:80",
       "/a?b=1", "example.org", "80"},
      {"absolute https", false, "https://example.org", true, "https", "example.org",
       "example.org:443", "/", "example.org", "443"},
      {"absolute wss", false, "wss://example.org/s", true, "wss", "example.org", "example.org:443",
       "/s", "example.org", "443"},
      {"absolute other scheme", false, "ftp://example.org/f", true, "ftp", "example.org",
       "example.org:80", "/f", "example.org", "80"},
      {"scheme case, port as sent", false, "HTTP://Example.org:8080/p", true, "http",
       "Example.org:8080", "Example.org:8080", "/p", "Example.org", "8080"},
      {"user info dropped", false, "http://u:pw@example.org:81/x", true, "http", "example.org:81",
       "example.org:81", "/x", "example.org", "81"},
      {"query without path", false, "http://example.org?q=1", true, "http", "example.org",
       "example.org:80", "/?q=1", "example.org", "80"},
      {"ipv6 without port", false, "http://[::1]/", true, "http", "[::1]", "[::1]", "/", "", "",
       false},
      {"origin form", false, "/index.html?x", true, "http", "", ":80", "/index.html?x", "", "80"},
      {"asterisk", false, "*", true, "http", "", ":80", "*", "", "80"},
      {"not a url", false, "%zz", false},
      // Browsers send these unescaped: the path and query go on byte for byte.
      {"browser query", false,
       "http://example.org/css?family=Roboto|Open+Sans&a[]=1&j={%22k%22:1}&c=^x", true, "http",
       "example.org", "example.org:80", "/css?family=Roboto|Open+Sans&a[]=1&j={%22k%22:1}&c=^x",
       "example.org", "80"},
      {"backslash and backtick", false, "http://example.org/a\\b`c?d=\\`", true, "http",
       "example.org", "example.org:80", "/a\\b`c?d=\\`", "example.org", "80"},
      {"raw utf-8", false, "http://example.org/\xc3\xa9t\xc3\xa9?q=\xe2\x82\xac", true, "http",
       "example.org", "example.org:80", "/\xc3\xa9t\xc3\xa9?q=\xe2\x82\xac", "example.org", "80"},
      {"lone and bad escapes", false, "http://example.org/100%?x=%zz&y=%", true, "http",
       "example.org", "example.org:80", "/100%?x=%zz&y=%", "example.org", "80"},
      {"fragment left out", false, "http://example.org/p?q#frag|x", true, "http", "example.org",
       "example.org:80", "/p?q", "example.org", "80"},
      {"no scheme", false, "example.org/p", false},
      {"scheme only", false, "http:", true, "http", "", ":80", "/", "", "80"},
      // The authority decides where the request goes: it is read strictly.
      {"bad authority character", false, "http://exa|mple.org/", false},
      {"bad port", false, "http://example.org:8x/", false},
      {"unclosed ipv6", false, "http://[::1/", false},
  };
  for (const auto& c : cases) {
    auto t = requestTarget(c.isConnect, c.target);
    // An ASSERT leaves the whole test, so a wrong verdict on one row hides the rows after it. In
    // return, the result can be dereferenced below once the rejected rows are skipped.
    ASSERT_EQ(t.has_value(), c.ok) << c.name;
    if (!t) continue;
    EXPECT_EQ(t->scheme, c.scheme) << c.name;
    EXPECT_EQ(t->authority, c.authority) << c.name;
    EXPECT_EQ(t->address, c.address) << c.name;
    EXPECT_EQ(t->originForm, c.originForm) << c.name;
    // Checks that the address can be used as host and port, which comparing strings does not show:
    // "[::1]:8443" must come apart as "::1" and "8443", without the brackets.
    auto hp = netio::SplitHostPort(t->address);
    ASSERT_EQ(hp.has_value(), c.splits) << c.name;
    if (!hp) continue;
    EXPECT_EQ(hp->first, c.host) << c.name;
    EXPECT_EQ(hp->second, c.port) << c.name;
  }
}

TEST(OriginFormHead, RewritesHostAndConnection) {
  http::fields headers;
  // Must not reach the origin when the target has an authority of its own; the second half of the
  // test reuses these headers with a target that has none.
  headers.insert("Host", "ignored.test");
  headers.insert("Proxy-Connection", "keep-alive");
  headers.insert("User-Agent", "browser/1");
  // In lower case on purpose: header names are compared without regard to case, so this one has to
  // be dropped too.
  headers.insert("connection", "keep-alive");
  headers.insert("Accept", "*/*");
  // A repeated header is two fields, and both have to go on, in the order they were inserted.
  headers.insert("Accept", "text/html");
  auto target = requestTarget(false, "http://example.org/a?b=1");
  ASSERT_TRUE(target);
  EXPECT_EQ(originFormHead("GET", *target, headers),
            "GET /a?b=1 HTTP/1.1\r\n"
            "Host: example.org\r\n"
            "User-Agent: browser/1\r\n"
            "Accept: */*\r\n"
            "Accept: text/html\r\n"
            "Connection: close\r\n"
            "\r\n");

  // Origin form keeps the client's Host.
  auto origin = requestTarget(false, "/p");
  ASSERT_TRUE(origin);
  // The prefix stops at User-Agent because the first check covers the rest. Ending there also
  // shows that Proxy-Connection, inserted between Host and User-Agent, has been left out.
  const std::string prefix = "PUT /p HTTP/1.1\r\nHost: ignored.test\r\nUser-Agent";
  EXPECT_EQ(originFormHead("PUT", *origin, headers).substr(0, prefix.size()), prefix);

  // The client's version goes on: 1.0 stays 1.0.
  EXPECT_EQ(originFormHead("GET", *target, http::fields(), 10),
            "GET /a?b=1 HTTP/1.0\r\nHost: example.org\r\nConnection: close\r\n\r\n");

  // A protocol upgrade keeps its Connection header.
  http::fields upgrade;
  // Upgrade is one entry of a list here, and the value goes on whole, keep-alive included. No
  // "Connection: close" may follow, since it would contradict a connection that is meant to stay
  // open after the upgrade.
  upgrade.insert("Connection", "keep-alive, Upgrade");
  upgrade.insert("Upgrade", "websocket");
  EXPECT_EQ(originFormHead("GET", *target, upgrade),
            "GET /a?b=1 HTTP/1.1\r\n"
            "Host: example.org\r\n"
            "Connection: keep-alive, Upgrade\r\n"
            "Upgrade: websocket\r\n"
            "\r\n");
}

}  // namespace
}  // namespace ostrel::proxies
