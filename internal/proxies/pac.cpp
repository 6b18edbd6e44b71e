#include "internal/proxies/pac.h"

#include "ground/utils/utf8.h"
#include "internal/wire/base64.h"
#include "platform/output.h"

#include <cstdint>

namespace ostrel::proxies {

namespace {

enum class PatternKind { Wildcard, Suffix, Exact };

PatternKind classify(std::string_view domain) {
  if (domain.find('*') != std::string_view::npos) return PatternKind::Wildcard;
  if (!domain.empty() && domain.front() == '.') return PatternKind::Suffix;
  return PatternKind::Exact;
}

// Appends `cp` as JavaScript escapes of its UTF-16 code units (a backslash,
// "u" and four hexadecimal digits; two for a code point beyond U+FFFF). Such escapes mean the same
// in string and regular-expression literals, and keep the script ASCII, so it reads the same
// whatever encoding the browser decodes it with.
void appendUnitEscapes(std::string& out, char32_t cp) {
  const auto unit = [&out](std::uint32_t u) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(u >> shift) & 0xF];
  };
  if (cp >= 0x10000) {
    const std::uint32_t v = cp - 0x10000;
    unit(0xD800 + (v >> 10));
    unit(0xDC00 + (v & 0x3FF));
  } else {
    unit(cp);
  }
}

bool printableASCII(char32_t cp) { return cp >= 0x20 && cp < 0x7F; }

// Text for the inside of a double-quoted string literal that stands for the
// same characters as `s`. Keys are UTF-8; bytes of a pattern that is not
// become lone surrogates, which no host holds.
std::string stringLiteralBody(std::string_view s) {
  std::u32string points;
  if (auto decoded = utils::Utf8CodePoints(s)) {
    points = std::move(*decoded);
  } else {
    for (const char c : s) {
      const auto b = static_cast<unsigned char>(c);
      points.push_back(b < 0x80 ? b : 0xDC00 + b);
    }
  }
  std::string out;
  out.reserve(s.size());
  for (const char32_t cp : points) {
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printableASCII(cp)) {
      out += static_cast<char>(cp);
    } else {
      appendUnitEscapes(out, cp);
    }
  }
  return out;
}

// Text for the inside of the regular-expression literal that matches what
// the proxy's own lookup matches: every character stands for itself, except
// "*", which stands for any run of characters without a line feed. A run of
// stars is one star (the same language, without the backtracking of
// repeated wildcards). A pattern that is not UTF-8 covers nothing in the
// proxy, and "[]" matches nothing.
std::string regexLiteralBody(std::string_view s) {
  const auto points = utils::Utf8CodePoints(s);
  if (!points) return "[]";
  static constexpr std::string_view kSyntax = "\\^$.|?*+()[]{}/";
  std::string out;
  out.reserve(s.size() * 2);
  bool afterStar = false;
  for (const char32_t cp : *points) {
    if (cp == '*') {
      if (!afterStar) out += "[^\\n]*";
      afterStar = true;
      continue;
    }
    afterStar = false;
    if (printableASCII(cp)) {
      if (kSyntax.find(static_cast<char>(cp)) != std::string_view::npos) out += '\\';
      out += static_cast<char>(cp);
    } else {
      appendUnitEscapes(out, cp);
    }
  }
  return out;
}

void writeStderr(std::string_view text) {
  platform::WriteStandardStream(platform::StandardStream::Error, text);
}

}  // namespace

std::string FallbackPACScript() {
  return "function FindProxyForURL(url, host) {\n\treturn \"DIRECT\";\n}";
}

std::string BuildPACScript(const wire::UserKey& key, std::string_view address) {
  const std::string proxyReturn = "{\n\treturn \"PROXY " + stringLiteralBody(address) + "\"; \n}";
  std::string clauses;
  bool first = true;
  for (const auto& rule : key.DomainRules) {
    for (const auto& domain : rule.Domains) {
      if (!first) clauses += '\n';
      first = false;
      switch (classify(domain)) {
        case PatternKind::Wildcard:
          clauses += "if (host.match(/^" + regexLiteralBody(domain) + "$/)) " + proxyReturn;
          break;
        case PatternKind::Suffix:
          clauses += "if (host.endsWith(\"" + stringLiteralBody(domain) + "\")) " + proxyReturn;
          break;
        case PatternKind::Exact:
          clauses += "if (host == \"" + stringLiteralBody(domain) + "\") " + proxyReturn;
          break;
      }
    }
  }
  return "function FindProxyForURL(url, host) {\n   " + clauses + "\n    return \"DIRECT\";\n}";
}

std::string GeneratePAC(std::string_view address) {
  auto key = wire::LoadKey();
  if (!key) {
    writeStderr(key.error().Text() + "\n");
    return wire::Base64Encode(FallbackPACScript());
  }
  return wire::Base64Encode(BuildPACScript(**key, address));
}

}  // namespace ostrel::proxies
