#include "internal/proxies/pac.h"

#include "internal/proxies/utils.h"
#include "platform/output.h"

namespace ostrel::proxies {

namespace {

enum class PatternKind { Wildcard, Suffix, Exact };

PatternKind classify(std::string_view domain) {
  if (domain.find('*') != std::string_view::npos) return PatternKind::Wildcard;
  if (!domain.empty() && domain.front() == '.') return PatternKind::Suffix;
  return PatternKind::Exact;
}

// Line terminators of JavaScript source. U+2028 and U+2029 are three bytes in
// UTF-8 (E2 80 A8 / E2 80 A9).
bool lineSeparatorAt(std::string_view s, std::size_t i, std::string* escape) {
  if (i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
      static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto third = static_cast<unsigned char>(s[i + 2]);
    if (third == 0xA8 || third == 0xA9) {
      *escape = third == 0xA8 ? "\\u2028" : "\\u2029";
      return true;
    }
  }
  return false;
}

// Copies `s` for the inside of a JavaScript literal on one line: `special`
// gives the text for the characters that kind of literal treats on its own
// (nullptr for the others); backslashes, line breaks and line separators are
// escaped in every kind.
std::string escapeLiteral(std::string_view s, const char* (*special)(char)) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string esc;
    if (lineSeparatorAt(s, i, &esc)) {
      out += esc;
      i += 2;
      continue;
    }
    if (const char* text = special(s[i])) {
      out += text;
      continue;
    }
    switch (s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

// Text for the inside of a double-quoted string literal.
std::string stringLiteralBody(std::string_view s) {
  return escapeLiteral(s, [](char c) -> const char* { return c == '"' ? "\\\"" : nullptr; });
}

// Text for the inside of the regular-expression literal: dots are literal,
// stars match any run; other characters keep their regular-expression
// meaning, except those that could end the literal or open a character class
// that would swallow its closing slash.
std::string regexLiteralBody(std::string_view s) {
  return escapeLiteral(s, [](char c) -> const char* {
    switch (c) {
      case '.':
        return "\\.";
      case '*':
        return ".*";
      case '/':
        return "\\/";
      case '[':
        return "\\[";
      default:
        return nullptr;
    }
  });
}

void writeStderr(std::string_view text) {
  platform::WriteStandardStream(platform::StandardStream::Error, text);
}

}  // namespace

std::string FallbackPACScript() {
  return "function FindProxyForURL(url, host) {\n\treturn \"DIRECT\";\n}";
}

std::string BuildPACScript(const UserKey& key, std::string_view address) {
  const std::string proxyReturn = "{\n\treturn \"PROXY " + std::string(address) + "\"; \n}";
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
  auto key = LoadKey();
  if (!key) {
    writeStderr(key.error().Text() + "\n");
    return Base64Encode(FallbackPACScript());
  }
  return Base64Encode(BuildPACScript(**key, address));
}

}  // namespace ostrel::proxies
