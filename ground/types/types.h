// Dynamic values: the members of decoded JSON objects and the operands of log
// lines, with the two conversions that never fail, `Int` and `String`.
#pragma once

#include "ground/errors/error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ostrel::types {

/// A list of bytes, kept apart from text so that the conversions can tell them.
struct Bytes {
  std::string data;
};

struct Value;
using List = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

/// One dynamic value. Decoded JSON gives only null, bool, double, text, list
/// and object; the other kinds come from the program's own operands.
struct Value {
  using Storage =
      std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                   std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float, double,
                   std::string, Bytes, std::shared_ptr<const List>, std::shared_ptr<const Object>>;
  Storage v;

  Value() = default;
  Value(std::nullptr_t) {}          // NOLINT
  Value(bool b) : v(b) {}           // NOLINT
  Value(std::int8_t i) : v(i) {}    // NOLINT
  Value(std::int16_t i) : v(i) {}   // NOLINT
  Value(std::int32_t i) : v(i) {}   // NOLINT
  Value(std::int64_t i) : v(i) {}   // NOLINT
  Value(std::uint8_t i) : v(i) {}   // NOLINT
  Value(std::uint16_t i) : v(i) {}  // NOLINT
  Value(std::uint32_t i) : v(i) {}  // NOLINT
  Value(std::uint64_t i) : v(i) {}  // NOLINT
  // The integer types that are none of the fixed-width ones on this
  // platform (long long where int64_t is long, long where it is long long).
  template <class T>
  requires(std::is_same_v<T, long> || std::is_same_v<T, long long> ||
           std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>)
      Value(T i)  // NOLINT
      : v(std::is_signed_v<T> ? Storage(static_cast<std::int64_t>(i))
                              : Storage(static_cast<std::uint64_t>(i))) {}
  Value(float f) : v(f) {}                                              // NOLINT
  Value(double d) : v(d) {}                                             // NOLINT
  Value(std::string s) : v(std::move(s)) {}                             // NOLINT
  Value(std::string_view s) : v(std::string(s)) {}                      // NOLINT
  Value(const char* s) : v(std::string(s)) {}                           // NOLINT
  Value(Bytes b) : v(std::move(b)) {}                                   // NOLINT
  Value(List l) : v(std::make_shared<const List>(std::move(l))) {}      // NOLINT
  Value(Object o) : v(std::make_shared<const Object>(std::move(o))) {}  // NOLINT
  Value(const Error& e) : v(e.Text()) {}  // NOLINT: errors log by their text

  bool IsNull() const noexcept { return std::holds_alternative<std::monostate>(v); }
};

/// 32-bit signed integer form of a value; never fails (falls back to 0, or to
/// the smallest int32 for floats outside the range or NaN).
std::int32_t Int(const Value& value);

/// Text form of a value; never fails.
std::string String(const Value& value);

}  // namespace ostrel::types
