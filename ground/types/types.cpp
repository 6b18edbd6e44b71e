/*
 * Turns a variant value into an int32 or a text by visiting the kind it holds. Int converts
 * numbers directly and sends texts and bytes through textToInt, which tries a strict integer
 * parse, then a float parse, and settles for 0. String formats scalars directly, leaves
 * floating-point kinds to floatString and calls itself for the elements of lists and maps. Neither
 * reports a failure, so a 0 from Int can also mean an unreadable text.
 */
#include "ground/types/types.h"

#include "ground/utils/string.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <type_traits>

namespace ostrel::types {

namespace {

constexpr std::int32_t kMinInt32 = std::numeric_limits<std::int32_t>::min();

// Truncation toward zero; NaN and values whose truncation leaves the int32
// range give the smallest int32, as the x86 conversion instruction does.
std::int32_t floatToInt(double f) {
  // The limits apply before truncation: -2147483648.5 passes and becomes -2147483648, while
  // 2147483648.0 does not. Casting a value outside them would be undefined.
  if (std::isnan(f) || !(f > -2147483649.0 && f < 2147483648.0)) return kMinInt32;
  return static_cast<std::int32_t>(f);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (utils::AsciiLower(a[i]) != utils::AsciiLower(b[i])) return false;
  }
  return true;
}

// Step 1 of text conversion: a base-10 int32 with an optional sign and
// nothing else around it.
bool parseInt32(std::string_view s, std::int32_t& out) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!isDigit(c)) return false;
  }
  std::int64_t v = 0;
  for (char c : digits) {
    v = v * 10 + (c - '0');
    // Stopping here keeps v from overflowing on long digit runs. 2147483648 itself must pass,
    // since a minus sign may still make it the smallest int32; without one, the range check below
    // refuses it.
    if (v > 2147483648LL) return false;
  }
  if (s[0] == '-') v = -v;
  if (v < kMinInt32 || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// Step 2: a decimal floating-point text (or Inf, Infinity, NaN in any case),
// rounded once to single precision. Texts beyond the float range fail.
bool parseFloat32(std::string_view s, float& out) {
  bool negative = false;
  std::string_view body = s;
  // The sign is taken off by hand because from_chars accepts no leading plus.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFold(body, "inf") || equalFold(body, "infinity")) {
    out =
        negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return true;
  }
  if (equalFold(body, "nan")) {
    out = std::numeric_limits<float>::quiet_NaN();
    return true;
  }
  // mantissa: digits [. digits] with at least one digit; exponent optional
  std::size_t i = 0, mantissaDigits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++mantissaDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++mantissaDigits;
  }
  // Refuses ".", "e5" and a second sign, as in "+-1".
  if (mantissaDigits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t expStart = i;
    while (i < body.size() && isDigit(body[i])) ++i;
    // "1e" and "1e+" fail as a whole instead of reading as 1.
    if (i == expStart) return false;
  }
  if (i != body.size()) return false;
  float v = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // from_chars gives this one error for both too large and too small, so the double value decides:
  // 1e39 fails, 1e-50 becomes a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range fails; an underflow reads as zero.
    const std::string text(body);
    const double d = std::strtod(text.c_str(), nullptr);
    if (std::isinf(d) || std::fabs(d) > std::numeric_limits<float>::max()) return false;
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return false;
  out = negative ? -v : v;
  return true;
}

std::int32_t textToInt(std::string_view s) {
  std::int32_t i = 0;
  // The integer parse goes first because a float would round 16777217 to 16777216. "12.9" falls
  // through and gives 12; "2147483648" also falls through, and floatToInt turns it into the
  // smallest int32.
  if (parseInt32(s, i)) return i;
  float f = 0;
  if (parseFloat32(s, f)) return floatToInt(f);
  return 0;
}

// Kept generic so that a float gets its own shortest digits: 0.1f gives "0.1", where widening to
// double first would give "0.10000000149011612".
template <class F>
std::string floatString(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest scientific form tells the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(sci.ptr - buf));
  std::size_t e = s.find('e');
  int exp = 0;
  // The plus in "1.5e+06" is skipped because from_chars would reject it; a minus is parsed as part
  // of the number.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 123456 has exponent 5 and is written in full; 1500000 has 6 and stays "1.5e+06". At the low
  // end 0.0001 is fixed and 0.00001 is "1e-05". The copy is made here because s points into buf,
  // which the fixed form overwrites.
  if (exp < -4 || exp >= 6) return std::string(s);
  auto fixed = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::int32_t Int(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::int32_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return x ? 1 : 0;
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return floatToInt(static_cast<double>(x));
        } else if constexpr (std::is_integral_v<T>) {
          // Narrower kinds extend by their own sign; 32- and 64-bit kinds keep
          // their low 32 bits, read as signed.
          return static_cast<std::int32_t>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return textToInt(x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return textToInt(x.data);
        } else {
          // An empty value, a list or a map counts as 0.
          return 0;
        }
      },
      value.v);
}

std::string String(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return floatString(x);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Bytes>) {
          return x.data;
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const List>>) {
          std::string out = "[";
          // A null list prints like an empty one, "[]".
          if (x) {
            for (std::size_t i = 0; i < x->size(); ++i) {
              if (i > 0) out += ' ';
              // Elements are not quoted, so the texts "a b" and "c" give "[a b c]", and the result
              // cannot be split back reliably.
              out += String((*x)[i]);
            }
          }
          return out + "]";
        } else {
          std::string out = "map[";
          if (x) {
            bool first = true;
            for (const auto& [k, v] : *x) {
              if (!first) out += ' ';
              first = false;
              out += k + ":" + String(v);
            }
          }
          return out + "]";
        }
      },
      value.v);
}

}  // namespace ostrel::types
