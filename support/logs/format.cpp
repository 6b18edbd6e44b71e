// The printf-style formatter of dynamic values.
#include "support/logs/logs.h"

#include "ground/utils/utf8.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

namespace ostrel::logs {

namespace {

// Parsed options of one verb. For width and prec, -1 means not given, while 0 is a real value:
// "%.0s" yields no text at all. A default VerbFlags{} therefore asks for plain output.
struct VerbFlags {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  int width = -1;
  int prec = -1;
};

// Counts code points by skipping continuation bytes (10xxxxxx). "é" is the two bytes C3 A9 and
// counts as 1, which keeps columns aligned in pad().
std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Fills up to the width in code points and never cuts. The minus flag is tested first, so "%-05s"
// of "ab" gives "ab" and three spaces, while "%05s" gives "000ab".
std::string pad(std::string s, const VerbFlags& flags) {
  if (flags.width < 0) return s;
  const std::size_t n = runeCount(s);
  const auto width = static_cast<std::size_t>(flags.width);
  if (n >= width) return s;
  if (flags.minus) return s + std::string(width - n, ' ');
  return std::string(width - n, flags.zero ? '0' : ' ') + s;
}

// Sign, prefix and digits of a number, with zero padding placed after the
// sign and prefix.
std::string padNumber(std::string sign, std::string prefix, std::string digits,
                      const VerbFlags& flags, bool allowZeroPad) {
  // "%+06d" of 42 has the sign "+" and two digits, so three zeros go before the digits and the
  // result is "+00042".
  if (flags.zero && !flags.minus && allowZeroPad && flags.width > 0) {
    const std::size_t used = sign.size() + prefix.size() + digits.size();
    const auto width = static_cast<std::size_t>(flags.width);
    if (used < width) digits.insert(0, width - used, '0');
    return sign + prefix + digits;
  }
  VerbFlags plain = flags;
  // Zero must be cleared, or pad() would put zeros in front of the sign when allowZeroPad is
  // false.
  plain.zero = false;
  return pad(sign + prefix + digits, plain);
}

void appendEscapedRune(std::string& out, std::uint32_t r, char quote) {
  char buf[16];
  // The quote and the backslash are printable, so they must be caught before the plain ASCII
  // branch. Only the quote in use is escaped: a ' inside double quotes stays as it is.
  if (r == static_cast<std::uint32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (r >= 0x20 && r < 0x7F) {
    out += static_cast<char>(r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    utils::AppendUtf8(out, r);
    return;
  }
  out += buf;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const std::size_t len = utils::DecodeUtf8(s, i, r);
    // Length 0 marks a byte that starts no valid sequence. It is shown as \xNN and skipped alone,
    // so the loop still advances and decoding resumes at the next byte.
    if (len == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    appendEscapedRune(out, r, '"');
    i += len;
  }
  return out + "\"";
}

std::string hexText(std::string_view s, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    // Without the cast a byte such as 0xE9 could be negative and index outside the table.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const char* typeName(const types::Value& v) {
  // The variant index picks the name, so this table must keep the order of the alternatives in
  // Value::Storage. The static_assert checks the count, not the order.
  static constexpr const char* kNames[] = {
      "<nil>",  "bool",    "int8",           "int16",
      "int",    "int64",   "uint8",          "uint16",
      "uint32", "uint64",  "float32",        "float64",
      "string", "[]uint8", "[]interface {}", "map[string]interface {}"};
  static_assert(std::size(kNames) == std::variant_size_v<types::Value::Storage>);
  return kNames[v.v.index()];
}

std::string formatValue(const types::Value& v, const VerbFlags& flags, char verb);

// Reports a verb that does not fit as text: "%d" with the string hi gives "%!d(string=hi)". The
// value is printed with 'v', which every branch of formatValue accepts, so the two functions
// cannot call each other without end.
std::string badVerb(const types::Value& v, char verb) {
  if (v.IsNull()) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + typeName(v) + "=" + formatValue(v, VerbFlags{}, 'v') +
         ")";
}

std::string formatInteger(bool negative, std::uint64_t magnitude, const VerbFlags& flags, char verb,
                          const types::Value& original) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (verb) {
    case 'd':
    case 'v':
      break;
    case 'x':
      base = 16;
      if (flags.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16, upper = true;
      if (flags.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (flags.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    // Negative values and those above 0x10FFFF have no code point and become U+FFFD. 65 prints A.
    case 'c': {
      std::string out;
      utils::AppendUtf8(
          out, negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(magnitude));
      return pad(out, flags);
    }
    case 'q': {
      std::string out = "'";
      appendEscapedRune(
          out, negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(magnitude),
          '\'');
      return pad(out + "'", flags);
    }
    case 'U': {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(magnitude));
      return pad(negative ? std::string("-") + buf : std::string(buf), flags);
    }
    default:
      return badVerb(original, verb);
  }
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  // The body runs before the test, so 0 still yields one digit. For 255 in base 16 both remainders
  // are 15, giving "ff".
  do {
    digits.insert(digits.begin(), digitSet[magnitude % static_cast<unsigned>(base)]);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (flags.prec >= 0 && digits.size() < static_cast<std::size_t>(flags.prec)) {
    digits.insert(0, static_cast<std::size_t>(flags.prec) - digits.size(), '0');
  }
  std::string sign = negative ? "-" : (flags.plus ? "+" : (flags.space ? " " : ""));
  // A given precision turns zero padding off: "%06.3d" of 7 is three spaces and "007".
  return padNumber(sign, prefix, digits, flags, flags.prec < 0);
}

std::string formatFloat(double f, bool single, const VerbFlags& flags, char verb,
                        const types::Value& original) {
  if (verb != 'v' && verb != 'g' && verb != 'G' && verb != 'f' && verb != 'F' && verb != 'e' &&
      verb != 'E') {
    return badVerb(original, verb);
  }
  if (std::isnan(f) || std::isinf(f)) {
    const std::string text = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    VerbFlags plain = flags;
    plain.zero = false;
    return pad(text, plain);
  }
  std::string body;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && flags.prec < 0) {
    body = single ? types::String(static_cast<float>(f)) : types::String(f);
    if (verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    // printf has no 'v', so a 'v' with a precision is printed as 'g'.
    char conv = verb == 'v' ? 'g' : verb;
    const int prec = flags.prec >= 0 ? flags.prec : 6;
    char fmt[8] = {'%', '.', '*', conv, 0};
    char buf[512];
    const int n = std::snprintf(buf, sizeof buf, fmt, prec, f);
    body.assign(buf,
                n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  }
  std::string sign;
  // The sign is split off so that zeros can go behind it: "%08.2f" of -3.14159 has the body
  // "-3.14" and becomes "-0003.14".
  if (!body.empty() && body[0] == '-') {
    sign = "-";
    body.erase(0, 1);
  } else if (flags.plus) {
    sign = "+";
  } else if (flags.space) {
    sign = " ";
  }
  return padNumber(sign, "", body, flags, true);
}

std::string formatText(std::string_view s, const VerbFlags& flags, char verb,
                       const types::Value& original) {
  switch (verb) {
    case 's':
    case 'v': {
      std::string_view t = s;
      if (flags.prec >= 0) {
        // precision counts runes
        std::size_t runes = 0, i = 0;
        for (; i < t.size(); ++i) {
          if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) {
            // Stops at the lead byte of the first rune too many, so continuation bytes stay with
            // their rune: "%.2s" of "héllo" keeps the three bytes of "hé".
            if (runes == static_cast<std::size_t>(flags.prec)) break;
            ++runes;
          }
        }
        t = t.substr(0, i);
      }
      return pad(std::string(t), flags);
    }
    case 'q':
      return pad(quoteText(s), flags);
    case 'x':
      return pad(hexText(s, false), flags);
    case 'X':
      return pad(hexText(s, true), flags);
    default:
      return badVerb(original, verb);
  }
}

// Picks the branch by the stored type. bool must come before is_integral_v, which is also true for
// bool. Lists and maps pass verb and flags on to their elements, so "%02d" of a list of 1 and 2
// gives "[01 02]".
std::string formatValue(const types::Value& v, const VerbFlags& flags, char verb) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return verb == 'v' ? pad("<nil>", flags) : badVerb(v, verb);
        } else if constexpr (std::is_same_v<T, bool>) {
          if (verb != 'v' && verb != 't') return badVerb(v, verb);
          return pad(x ? "true" : "false", flags);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return formatFloat(static_cast<double>(x), std::is_same_v<T, float>, flags, verb, v);
        } else if constexpr (std::is_integral_v<T>) {
          if constexpr (std::is_signed_v<T>) {
            const auto wide = static_cast<std::int64_t>(x);
            // The negation is done unsigned, because the smallest int64 has no positive
            // counterpart; it yields 2^63 without overflow.
            const std::uint64_t magnitude =
                wide < 0 ? 0 - static_cast<std::uint64_t>(wide) : static_cast<std::uint64_t>(wide);
            return formatInteger(wide < 0, magnitude, flags, verb, v);
          } else {
            return formatInteger(false, static_cast<std::uint64_t>(x), flags, verb, v);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          return formatText(x, flags, verb, v);
        } else if constexpr (std::is_same_v<T, types::Bytes>) {
          if (verb == 'd') {
            std::string out = "[";
            for (std::size_t i = 0; i < x.data.size(); ++i) {
              if (i > 0) out += ' ';
              out += std::to_string(static_cast<unsigned char>(x.data[i]));
            }
            return out + "]";
          }
          return formatText(x.data, flags, verb, v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const types::List>>) {
          std::string out = "[";
          if (x) {
            for (std::size_t i = 0; i < x->size(); ++i) {
              if (i > 0) out += ' ';
              out += formatValue((*x)[i], flags, verb);
            }
          }
          return out + "]";
        } else {
          std::string out = "map[";
          if (x) {
            bool first = true;
            for (const auto& [key, item] : *x) {
              if (!first) out += ' ';
              first = false;
              out += formatValue(types::Value(key), flags, verb) + ":" +
                     formatValue(item, flags, verb);
            }
          }
          return out + "]";
        }
      },
      v.v);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Copies literal text and expands verbs, taking operands from left to right. A mismatch between
// format and operands shows up in the returned text, and the call itself reports no error.
std::string FormatValues(std::string_view format, const std::vector<types::Value>& operands) {
  std::string out;
  std::size_t arg = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    VerbFlags flags;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        flags.minus = true;
      } else if (c == '+') {
        flags.plus = true;
      } else if (c == '#') {
        flags.sharp = true;
      } else if (c == '0') {
        // A leading 0 is a flag, so "%05d" means zero padding with width 5.
        flags.zero = true;
      } else if (c == ' ') {
        flags.space = true;
      } else {
        break;
      }
    }
    auto number = [&]() {
      int n = 0;
      while (i < format.size() && isDigit(format[i])) {
        // Digits past the limit are consumed but not added, so the number stays below 10,000,000
        // and n cannot overflow.
        if (n < 1000000) n = n * 10 + (format[i] - '0');
        ++i;
      }
      return n;
    };
    if (i < format.size() && isDigit(format[i])) flags.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      flags.prec = number();
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character (a whole UTF-8 sequence for non-ASCII).
    char32_t rune = 0;
    std::size_t len = utils::DecodeUtf8(format, i, rune);
    if (len == 0) len = 1;
    const std::string_view verbText = format.substr(i, len);
    i += len;
    // "%%" uses up no operand.
    if (verbText == "%") {
      out += '%';
      continue;
    }
    if (arg >= operands.size()) {
      out += "%!";
      out.append(verbText);
      out += "(MISSING)";
      continue;
    }
    const types::Value& operand = operands[arg++];
    // formatValue takes a verb of one byte, so a longer one is reported here; its operand still
    // counts as used.
    if (len > 1) {
      out += "%!";
      out.append(verbText);
      out += operand.IsNull() ? "(<nil>)"
                              : std::string("(") + typeName(operand) + "=" +
                                    formatValue(operand, VerbFlags{}, 'v') + ")";
      continue;
    }
    out += formatValue(operand, flags, verbText[0]);
  }
  // One unused operand 1 of type int after the format "x" gives "x%!(EXTRA int=1)".
  if (arg < operands.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg; k < operands.size(); ++k) {
      if (k > arg) out += ", ";
      if (operands[k].IsNull()) {
        out += "<nil>";
      } else {
        out += typeName(operands[k]);
        out += '=';
        out += formatValue(operands[k], VerbFlags{}, 'v');
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace ostrel::logs
