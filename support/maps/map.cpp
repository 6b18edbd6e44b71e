/*
 * Converts between JSON text and dynamic values, and stores such values by key. ParseJSONObject
 * lets the library build a json tree, which fromJSON and fromJSONObject, calling each other, copy
 * into types::Value. ToJSON goes the other way: writeObject and writeValue call each other and
 * append to one string. Both directions count the depth and fail beyond kMaxDepth. Number types do
 * not survive a round trip, since each parsed number becomes a double.
 */
#include "support/maps/map.h"

#include "support/core/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <type_traits>

namespace ostrel::maps {

namespace {

using nlohmann::json;

// Far deeper than any payload a gateway sends; keeps the recursive
// conversion (and the release of the result) off the stack's limits.
constexpr int kMaxDepth = 512;

bool fromJSON(const json& j, int depth, types::Value& out);

// Leaves the depth check to fromJSON, which sees each member one level deeper. On false, out may
// hold some of the members, so callers drop it.
bool fromJSONObject(const json& j, int depth, types::Object& out) {
  for (const auto& [key, item] : j.items()) {
    types::Value v;
    if (!fromJSON(item, depth + 1, v)) return false;
    out.insert_or_assign(key, std::move(v));
  }
  return true;
}

// False only for a document nested deeper than kMaxDepth.
bool fromJSON(const json& j, int depth, types::Value& out) {
  // The outermost object has depth 0 and its members depth 1, so a value at depth 512 is still
  // accepted and one at 513 is refused.
  if (depth > kMaxDepth) return false;
  switch (j.type()) {
    case json::value_t::boolean:
      out = types::Value(j.get<bool>());
      return true;
    case json::value_t::number_integer:
      // Whole numbers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
      // 9007199254740992.
      out = types::Value(static_cast<double>(j.get<std::int64_t>()));
      return true;
    case json::value_t::number_unsigned:
      out = types::Value(static_cast<double>(j.get<std::uint64_t>()));
      return true;
    case json::value_t::number_float:
      out = types::Value(j.get<double>());
      return true;
    case json::value_t::string:
      out = types::Value(j.get_ref<const std::string&>());
      return true;
    case json::value_t::array: {
      types::List list;
      list.reserve(j.size());
      for (const auto& item : j) {
        types::Value v;
        if (!fromJSON(item, depth + 1, v)) return false;
        list.push_back(std::move(v));
      }
      out = types::Value(std::move(list));
      return true;
    }
    case json::value_t::object: {
      types::Object object;
      if (!fromJSONObject(j, depth, object)) return false;
      out = types::Value(std::move(object));
      return true;
    }
    // Null is the kind from parsed text that ends up here.
    default:
      out = types::Value();
      return true;
  }
}

// Wrapping the text in a json value leaves quoting and escaping to the library. Keys and string
// values both come through here, so they are escaped alike.
std::string jsonText(std::string_view s) { return core::MarshalCompact(json(std::string(s))); }

std::string base64(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each three bytes form a 24-bit number that is cut into four 6-bit indexes: "Man" gives "TWFu".
  // The test adds to i because size() - 2 would wrap around for data shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const unsigned n = static_cast<unsigned char>(data[i]) << 16 |
                       static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over and padding fills the group to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < data.size()) {
    unsigned n = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < data.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Plain decimal form of a shortest scientific text such as "1.2345e+19":
// the significant digits stay the shortest ones, the rest are zeros
// (12345000000000000000, not the exact binary value's digits).
std::string plainDecimal(std::string_view sci) {
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  // The text must contain an 'e', which std::to_chars writes in scientific form for every finite
  // number.
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus sign.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  // the decimal point sits after digit number exp + 1
  const int point = exp + 1;
  // Three cases by where the point falls: 1.5e-05 has point -4 and gives 0.000015, 1.2e+03 has
  // point 4 and gives 1200, 1.2345e+02 has point 3 and gives 123.45. Zero arrives as 0e+00 and
  // gives 0.
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  return sign + out;
}

// Numbers as the other side writes them: plain decimals from 1e-6 up to
// 1e21 (whole numbers without a fraction), exponent form outside, always the
// shortest digits that read back to the same value.
template <class F>
Result<std::string> numberText(F f) {
  // JSON has no form for these values, so a single one makes the whole ToJSON call fail. They must
  // be caught before plainDecimal, as their text has no exponent.
  if (std::isnan(f) || std::isinf(f)) {
    return Error(std::string("json: unsupported value: ") +
                 (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
  }
  const double abs = std::fabs(static_cast<double>(f));
  char buf[64];
  // Converts f in its own type, not the double above: a float 0.1 gives 0.1, where its double
  // value would need 0.10000000149011612. The buffer is ample for the shortest form of a double,
  // at most 24 characters.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  // Zero is tested separately because it lies below 1e-6 and would otherwise come out as 0e+00.
  if (abs == 0 || (abs >= 1e-6 && abs < 1e21)) {
    out = plainDecimal(out);
  } else {
    // 1e-07 reads better as 1e-7
    const std::size_t n = out.size();
    // Matches only a negative two-digit exponent that starts with 0, so 1e-10 and 1e+21 stay as
    // they are.
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  }
  return {boost::system::in_place_value, std::move(out)};
}

Result<void> writeValue(const types::Value& value, std::string& out, int depth);

// The depth passed in is the object's own. On an error out keeps the half-written text, so it is
// usable only after success.
Result<void> writeObject(const types::Object& object, std::string& out, int depth) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : object) {  // std::map: keys in byte order
    if (!first) out += ',';
    first = false;
    out += jsonText(key);
    out += ':';
    auto r = writeValue(item, out, depth + 1);
    if (!r) return r;
  }
  out += '}';
  return {};
}

Result<void> writeValue(const types::Value& value, std::string& out, int depth) {
  if (depth > kMaxDepth) return Error("json: value nested too deeply");
  return std::visit(
      [&](const auto& x) -> Result<void> {
        using T = std::decay_t<decltype(x)>;
        // The order of the branches matters: bool is an integral type too, and in the integer
        // branch true would be written as 1.
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          auto text = numberText(x);
          if (!text) return text.error();
          out += *text;
        } else if constexpr (std::is_integral_v<T>) {
          // Integers do not pass through double, so all their digits are kept.
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += jsonText(x);
        } else if constexpr (std::is_same_v<T, types::Bytes>) {
          out += '"' + base64(x.data) + '"';
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const types::List>>) {
          out += '[';
          // A null list pointer is written as an empty array, not as null.
          if (x) {
            for (std::size_t i = 0; i < x->size(); ++i) {
              if (i > 0) out += ',';
              auto r = writeValue((*x)[i], out, depth + 1);
              if (!r) return r;
            }
          }
          out += ']';
        } else {
          // Takes whatever alternative is left, which must be the object pointer; a type added to
          // the variant needs its own branch above.
          if (!x) {
            out += "{}";
          } else {
            return writeObject(*x, out, depth);
          }
        }
        return {};
      },
      value.v);
}

// The shared value lives until the program ends, so Get can return a reference to it for a missing
// key.
const types::Value& nullValue() {
  static const types::Value kNull;
  return kNull;
}

}  // namespace

// A missing key and a key whose parsed value was null look the same to the caller. A reference to
// a stored value must not outlive the map.
const types::Value& Map::Get(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullValue() : it->second;
}

void Map::Set(std::string key, types::Value value) {
  entries_.insert_or_assign(std::move(key), std::move(value));
}

Result<Map> ParseJSONObject(std::string_view text) {
  // With exceptions turned off, bad text comes back as a discarded value, so that test has to come
  // before the type is looked at.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error("json: invalid document");
  // Only an object is accepted at the top: "[1]" fails with "json: cannot decode array into an
  // object".
  if (!j.is_object()) {
    return Error(std::string("json: cannot decode ") + j.type_name() + " into an object");
  }
  types::Object object;
  if (!fromJSONObject(j, 0, object)) return Error("json: document nested too deeply");
  return Map(std::move(object));
}

// Fails for NaN, an infinity or a value nested too deeply, and the partial text is then dropped.
Result<std::string> ToJSON(const Map& map) {
  std::string out;
  auto r = writeObject(map.Entries(), out, 0);
  if (!r) return r.error();
  return {boost::system::in_place_value, std::move(out)};
}

}  // namespace ostrel::maps
