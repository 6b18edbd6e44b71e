/*
 * Turns log calls into timestamped lines and writes them out. PrintlnValues joins its operands
 * with spaces and hands the text to Output; SprintfValues strips known tags from the format and
 * then fills in the verbs; ErrorfValues formats, appends the caller's location and prints the
 * result. Output sends the line to the test sink if one is set, otherwise to the queue for
 * standard error. The sink is shared by all threads and guarded by one mutex, while the formatter
 * keeps no state between calls.
 */
#include "support/logs/logs.h"

#include "support/core/path.h"
#include "support/core/root.h"
#include "support/utils/string/string.h"

#include "platform/output.h"
#include "platform/system.h"

#include <boost/regex.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <type_traits>

namespace ostrel::logs {

namespace {

// ---------------------------------------------------------------- output

struct Writer {
  // Guards sink, both while it is replaced and while it runs.
  std::mutex mu;
  std::function<void(std::string_view)> sink;
};

Writer& writer() {
  // Built on first use, so code that logs during static initialisation of another file still finds
  // it ready.
  static Writer w;
  return w;
}

std::string timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buf[32];
  // The text is 19 characters and a trailing space for a four-digit year, which fits in buf. The
  // space separates it from the message.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

// ---------------------------------------------------------------- tags

const std::set<std::string, std::less<>>& tagNames() {
  // Names are compared with exact case, so <Red> is not a tag and stays in the text.
  static const std::set<std::string, std::less<>> kTags = {
      "warn", "warning", "error",  "success", "ok",   "code", "black",
      "red",  "green",   "yellow", "blue",    "pink", "cyan", "white"};
  return kTags;
}

// Builds the set at start-up instead of inside the first formatted message.
[[maybe_unused]] const bool kTagsReady = (tagNames(), true);

// Removes every match of `pattern` whose captured name is a known tag; other
// matches stay as they are.
std::string removeTags(const std::string& pattern, const std::string& text) {
  auto re = utils::RegexpCompile(pattern);
  // A pattern that does not compile leaves the text as it was, so a message is still printed.
  if (!re) return text;
  std::string out;
  auto last = text.cbegin();
  // last marks the end of what has been handled. In "<red>hi<b>" the first match is dropped, "hi"
  // is copied, and <b> is kept because b is not a known tag.
  for (boost::sregex_iterator it(text.cbegin(), text.cend(), **re), end; it != end; ++it) {
    const auto& m = *it;
    out.append(last, m[0].first);
    if (tagNames().count(m[1].str()) == 0) out.append(m[0].first, m[0].second);
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

// ---------------------------------------------------------------- formatting

struct VerbFlags {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  // -1 stands for "not given" in both fields, which keeps it apart from an explicit 0.
  int width = -1;
  int prec = -1;
};

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "é" has length 1
    // here and 2 in size().
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string pad(std::string s, const VerbFlags& flags) {
  if (flags.width < 0) return s;
  const std::size_t n = runeCount(s);
  const auto width = static_cast<std::size_t>(flags.width);
  // Text that is already wide enough is returned whole; a width is a minimum. The check also keeps
  // the unsigned subtraction below from wrapping.
  if (n >= width) return s;
  if (flags.minus) return s + std::string(width - n, ' ');
  return std::string(width - n, flags.zero ? '0' : ' ') + s;
}

// Sign, prefix and digits of a number, with zero padding placed after the
// sign and prefix.
std::string padNumber(std::string sign, std::string prefix, std::string digits,
                      const VerbFlags& flags, bool allowZeroPad) {
  if (flags.zero && !flags.minus && allowZeroPad && flags.width > 0) {
    const std::size_t used = sign.size() + prefix.size() + digits.size();
    const auto width = static_cast<std::size_t>(flags.width);
    // "%#06x" of 255 has the prefix "0x" and the digits "ff", four characters in all, so two zeros
    // go between them: "0x00ff".
    if (used < width) digits.insert(0, width - used, '0');
    return sign + prefix + digits;
  }
  VerbFlags plain = flags;
  // Callers that forbid zero padding must get spaces, and pad() would otherwise still act on the
  // flag.
  plain.zero = false;
  return pad(sign + prefix + digits, plain);
}

void appendUtf8(std::string& out, std::uint32_t r) {
  // Surrogates and values above the Unicode range cannot be encoded, so they are replaced by
  // U+FFFD and the output stays valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // Four bits go into the lead byte and six into each of the next two. 0x20AC splits into 2, 2
    // and 0x2C and is written as E2 82 AC.
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the
// byte there does not start a valid sequence.
std::size_t decodeUtf8(std::string_view s, std::size_t i, std::uint32_t& r) {
  // The caller must pass an i inside s. r may be overwritten even when the result is 0, so it
  // counts only after a non-zero length.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length; it serves to refuse overlong forms at the
    // end. For C3 A9 the lead byte gives 3, and 3 << 6 | 0x29 is 0xE9.
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes would be read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = r << 6 | (b & 0x3F);
  }
  // C0 80 decodes to 0, which is below the minimum 0x80, so it is refused, as are surrogates and
  // values above 0x10FFFF.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

void appendEscapedRune(std::string& out, std::uint32_t r, char quote) {
  char buf[16];
  // Comes before the printable range, which contains both characters. With " as the quote, say
  // "hi" becomes say \"hi\".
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
  // Control characters without a short form get two hex digits; 0x80 to 0x9F, the line and
  // paragraph separators and U+FEFF get four. They would be invisible or break the line if written
  // as they are.
  if (r < 0x20 || r == 0x7F) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
  } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
  } else {
    appendUtf8(out, r);
    return;
  }
  out += buf;
}

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t r = 0;
    const std::size_t len = decodeUtf8(s, i, r);
    // An undecodable byte is printed as \xNN, and only that byte is skipped, so valid text right
    // after it is still read correctly.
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
    // The index must not be negative, which a plain char can be. 0x4F gives the digits 4 and f.
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const char* typeName(const types::Value& v) {
  // Indexed by the variant's alternative. A new or moved alternative needs the same change here;
  // the assertion notices a different count but not a swapped order.
  static constexpr const char* kNames[] = {
      "<nil>",  "bool",    "int8",           "int16",
      "int",    "int64",   "uint8",          "uint16",
      "uint32", "uint64",  "float32",        "float64",
      "string", "[]uint8", "[]interface {}", "map[string]interface {}"};
  static_assert(std::size(kNames) == std::variant_size_v<types::Value::Storage>);
  return kNames[v.v.index()];
}

// Needed ahead of its definition because badVerb and formatValue call each other.
std::string formatValue(const types::Value& v, const VerbFlags& flags, char verb);

std::string badVerb(const types::Value& v, char verb) {
  if (v.IsNull()) return std::string("%!") + verb + "(<nil>)";
  // Printing with 'v' and default flags keeps the width of the failed verb out of the message and
  // cannot lead back here.
  return std::string("%!") + verb + "(" + typeName(v) + "=" + formatValue(v, VerbFlags{}, 'v') +
         ")";
}

// The caller splits off the sign, so one digit loop serves signed and unsigned types: -255 with
// 'x' arrives as true and 255 and gives "-ff". original is used just for the bad-verb text.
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
    case 'c': {
      std::string out;
      appendUtf8(out,
                 negative || magnitude > 0x10FFFF ? 0xFFFD : static_cast<std::uint32_t>(magnitude));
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
      // At least four hex digits are printed, so 65 gives "U+0041".
      std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(magnitude));
      return pad(negative ? std::string("-") + buf : std::string(buf), flags);
    }
    default:
      return badVerb(original, verb);
  }
  const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string digits;
  // Digits come out lowest first and are inserted in front. Testing at the end makes 0 print as
  // "0" and not as nothing.
  do {
    digits.insert(digits.begin(), digitSet[magnitude % static_cast<unsigned>(base)]);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (flags.prec >= 0 && digits.size() < static_cast<std::size_t>(flags.prec)) {
    // Precision is a minimum number of digits, without sign or prefix: "%.3d" of -7 is "-007".
    digits.insert(0, static_cast<std::size_t>(flags.prec) - digits.size(), '0');
  }
  std::string sign = negative ? "-" : (flags.plus ? "+" : (flags.space ? " " : ""));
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
    // Zeros in front of NaN or Inf would make no sense, so these are padded with spaces.
    plain.zero = false;
    return pad(text, plain);
  }
  std::string body;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && flags.prec < 0) {
    // A float operand was widened by the caller and is narrowed again here, so that it is printed
    // as the type it had.
    body = single ? types::String(static_cast<float>(f)) : types::String(f);
    if (verb == 'G') {
      for (char& c : body) {
        if (c == 'e') c = 'E';
      }
    }
  } else {
    char conv = verb == 'v' ? 'g' : verb;
    // Without a precision, the e and f forms use 6 digits, so 2.5 with 'f' prints "2.500000".
    const int prec = flags.prec >= 0 ? flags.prec : 6;
    char fmt[8] = {'%', '.', '*', conv, 0};
    char buf[512];
    // snprintf returns the length the full text would have, which can exceed buf, so the copied
    // length is limited to what was written.
    const int n = std::snprintf(buf, sizeof buf, fmt, prec, f);
    body.assign(buf,
                n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
  }
  std::string sign;
  // Taking the minus out of the body lets padNumber put zeros between sign and digits. A plus or
  // space is added only where there is no minus.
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
            // The limit is tested at a lead byte, so the bytes of the last wanted rune have all
            // been passed and no character is cut in half.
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

std::string formatValue(const types::Value& v, const VerbFlags& flags, char verb) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Null accepts 'v' alone; "%s" gives "%!s(<nil>)".
          return verb == 'v' ? pad("<nil>", flags) : badVerb(v, verb);
        } else if constexpr (std::is_same_v<T, bool>) {
          // This branch must stay above the integral one, because bool counts as an integral type
          // and would print as a number.
          if (verb != 'v' && verb != 't') return badVerb(v, verb);
          return pad(x ? "true" : "false", flags);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return formatFloat(static_cast<double>(x), std::is_same_v<T, float>, flags, verb, v);
        } else if constexpr (std::is_integral_v<T>) {
          if constexpr (std::is_signed_v<T>) {
            const auto wide = static_cast<std::int64_t>(x);
            // Subtracting from 0 in unsigned arithmetic is defined for the smallest int64 as well
            // and gives 2^63.
            const std::uint64_t magnitude =
                wide < 0 ? 0 - static_cast<std::uint64_t>(wide) : static_cast<std::uint64_t>(wide);
            return formatInteger(wide < 0, magnitude, flags, verb, v);
          } else {
            return formatInteger(false, static_cast<std::uint64_t>(x), flags, verb, v);
          }
        } else if constexpr (std::is_same_v<T, std::string>) {
          return formatText(x, flags, verb, v);
        } else if constexpr (std::is_same_v<T, types::Bytes>) {
          // With 'd' bytes print as a list of numbers, such as "[1 2 255]", without padding; other
          // verbs treat them as text.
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
          // A null pointer prints like an empty list, "[]".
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
              // Keys go through the same verb and flags as the items.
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

// ---------------------------------------------------------------- public

void Output(std::string_view text) {
  std::string line = timestamp();
  line.append(text);
  // The timestamp in front makes sure that there is a last character, even when text is empty.
  if (line.back() != '\n') line.push_back('\n');
  {
    Writer& w = writer();
    std::lock_guard lock(w.mu);
    if (w.sink) {
      // The sink runs with the mutex held, so it must not log or replace itself. In return, the
      // old sink is no longer running once SetSinkForTest returns.
      w.sink(line);
      return;
    }
  }
  // Standard error is written by a writer of its own: a reader that stops
  // reading costs log lines, never a blocked caller.
  auto& queue = platform::OutputQueue::Of(platform::StandardStream::Error);
  const auto pushed = queue.Push(std::move(line));
  if (pushed.queued && pushed.dropped > 0) {
    // The notice gets its own timestamp, and the result of this push is ignored, so a notice
    // cannot trigger another.
    queue.Push(timestamp() + "[LOG]" + std::to_string(pushed.dropped) +
               " log lines dropped: standard error was not read\n");
  }
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  Writer& w = writer();
  std::lock_guard lock(w.mu);
  // An empty function sends output back to standard error.
  w.sink = std::move(sink);
}

void PrintlnValues(const std::vector<types::Value>& operands) {
  std::string text;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    if (i > 0) text.push_back(' ');
    // Operands are not searched for verbs or tags, so a percent sign or <red> in them is printed
    // as it is.
    text += types::String(operands[i]);
  }
  Output(text);
}

// Walks the format from one percent sign to the next: flags in free order, then width, precision
// and the verb. Each verb except "%%" takes the next operand.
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
        // Further digits are read but ignored once n reaches a million, which rules out int
        // overflow while i still moves to the end of the number.
        if (n < 1000000) n = n * 10 + (format[i] - '0');
        ++i;
      }
      return n;
    };
    if (i < format.size() && isDigit(format[i])) flags.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A dot without digits gives precision 0.
      flags.prec = number();
    }
    if (i >= format.size()) {
      // The format ended inside a verb. Operands not yet used are still listed after the loop.
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one character (a whole UTF-8 sequence for non-ASCII).
    std::uint32_t rune = 0;
    std::size_t len = decodeUtf8(format, i, rune);
    // An invalid byte is taken as a verb of length 1, so the loop moves on.
    if (len == 0) len = 1;
    const std::string_view verbText = format.substr(i, len);
    i += len;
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
    // A verb of several bytes does not fit the char parameter of formatValue, so the message is
    // built here in the same shape as in badVerb.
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
  // Operands left over are listed with type and value: "x" with 1 and 2 as int gives "x%!(EXTRA
  // int=1, int=2)".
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

std::string SprintfValues(std::string_view format, const std::vector<types::Value>& operands) {
  // Tags are removed before the operands go in, so "<red>%s</red>" with the operand "<ok>" gives
  // "<ok>".
  const std::string opened = removeTags("<(\\w+)>", std::string(format));
  const std::string closed = removeTags("</(\\w+)>", opened);
  return FormatValues(closed, operands);
}

std::string LocationSuffix(std::string_view file, unsigned line) {
  std::string path(file);
  const std::optional<std::string> workspace = platform::GetEnv(core::kWorkspaceVar);
  // With a workspace set, just its prefix is removed and a path outside it stays whole. The search
  // for "src" applies when the variable is unset or empty.
  if (workspace && !workspace->empty()) {
    auto abs = core::AbsPath(*workspace);
    if (abs && path.compare(0, abs->size(), *abs) == 0) {
      // With the workspace "/w", the path "/w/app/a.cpp" loses "/w" and then the separator,
      // leaving "app/a.cpp".
      path.erase(0, abs->size());
      if (!path.empty() && core::IsPathSeparator(path[0])) path.erase(0, 1);
    }
  } else if (auto src = path.find("src"); src != std::string::npos) {
    // Cuts at the first "src", so "/home/src/a.cpp" becomes "src/a.cpp".
    path.erase(0, src);
  }
  return "\n\t\t" + path + ":" + std::to_string(line);
}

void ErrorfValues(const Located& format, const std::vector<types::Value>& operands) {
  std::string message = FormatValues(format.format, operands);
  const char* file = format.where.file_name();
  // A location without a file name or line adds nothing to the message.
  if (file != nullptr && *file != '\0' && format.where.line() != 0) {
    message += LocationSuffix(file, format.where.line());
  }
  // Through "%s" so that tags inside the message stay as they are.
  Printf("%s", message);
}

void Error(const std::optional<ostrel::Error>& err, boost::source_location where) {
  if (err) {
    // The error text goes in as an operand, so percent signs in it are not read as verbs.
    ErrorfValues(Located("%s", where), {types::Value(err->Text())});
  } else {
    ErrorfValues(Located("nil", where), {});
  }
}

}  // namespace ostrel::logs
