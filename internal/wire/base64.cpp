/*
 * Turns bytes into padded base64 text and back, 24 bits at a time: three bytes are packed into an
 * integer and read out as four six-bit indexes, or the reverse. Both directions rest on one
 * alphabet string, which the decoder uses through a table inverted at compile time. The decoder
 * pulls characters through a local reader that skips line breaks but still counts them, so error
 * offsets refer to the text as given.
 */
#include "internal/wire/base64.h"

#include <array>
#include <cstdint>

namespace ostrel::wire {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks bytes outside the alphabet. '=' is one of them, so the decoder must test for padding
// before the lookup.
constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}();

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended over their
    // neighbours' bits.
    const std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1]))
                                << 8 |
                            static_cast<unsigned char>(data[i + 2]);
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(kAlphabet[v >> 6 & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The leftover bytes sit at the top of the 24 bits with zeros below: "f" is 0x660000, giving
    // indexes 25 and 32, "Zg", then "==".
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18 & 0x3f]);
    out.push_back(kAlphabet[v >> 12 & 0x3f]);
    out.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t pos = 0;
  // Next significant character, skipping line breaks; false at the end.
  auto next = [&](char& c, std::size_t& at) {
    while (pos < text.size() && isLineBreak(text[pos])) ++pos;
    if (pos == text.size()) return false;
    at = pos;
    c = text[pos++];
    return true;
  };
  for (;;) {
    // One quantum of four characters gives up to three bytes.
    std::uint32_t v = 0;
    int got = 0;
    char c = 0;
    std::size_t at = 0;
    std::size_t start = 0;
    while (got < 4) {
      if (!next(c, at)) {
        if (got == 0) return Ok(std::move(out));
        return illegalAt(start);  // the text ends inside a quantum
      }
      if (got == 0) start = at;
      if (c == '=') break;
      const std::int8_t d = kDecodeTable[static_cast<unsigned char>(c)];
      if (d < 0) return illegalAt(at);
      v = v << 6 | static_cast<std::uint32_t>(d);
      ++got;
    }
    if (got == 4) {
      out.push_back(static_cast<char>(v >> 16));
      out.push_back(static_cast<char>(v >> 8));
      out.push_back(static_cast<char>(v));
      continue;
    }
    // Padding: "xx==" or "xxx=", and nothing may follow it.
    if (got < 2) return illegalAt(at);
    // Two characters carry 12 bits, of which the low 4 are filler: "Zg" is 25 << 6 | 32 = 1632,
    // and 1632 >> 4 = 102, "f". Three carry 18 bits, with 2 of filler.
    if (got == 2) {
      if (!next(c, at)) return illegalAt(text.size());
      if (c != '=') return illegalAt(at);
      out.push_back(static_cast<char>(v >> 4));
    } else {
      out.push_back(static_cast<char>(v >> 10));
      out.push_back(static_cast<char>(v >> 2));
    }
    if (next(c, at)) return illegalAt(at);
    return Ok(std::move(out));
  }
}

}  // namespace ostrel::wire
