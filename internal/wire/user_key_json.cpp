/*
 * Parses the JSON of a key record into a UserKey. The library first parses the whole text into a
 * document; the read functions then walk it through one shared Reader, which converts members and
 * keeps the first failure. After a failure the remaining reads do nothing, so the functions need
 * no checks between members and ParseUserKeyJSON looks at the outcome once, at the end. A record
 * is returned only when no read has failed.
 */
#include "internal/wire/user_key_json.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::wire {

namespace {

using nlohmann::json;

// Reads a record's members with the strict rules of the key format. The first
// failure ends the parse; its text names the member by its path in the JSON.
class Reader {
 public:
  // Unset while all is well. Once it is set, the reading methods leave their outputs alone, which
  // is what keeps the first failure from being replaced.
  std::optional<Error> failure;

  bool ok() const { return !failure; }

  // The member `key` of `obj`, or nothing when it is missing or null (which
  // leaves the field empty).
  static const json* member(const json& obj, const char* key) {
    // The name must match exactly, case included. A null result means "leave the default" and is
    // not a failure.
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void text(const json& obj, const char* key, const std::string& path, std::string& out) {
    const json* v = member(obj, key);
    if (!v || !ok()) return;
    // The path prefix already ends in a dot where one is needed, so "args[0]." and "code" give
    // "args[0].code".
    if (!v->is_string()) return wrongType(*v, path + key, "string");
    out = v->get_ref<const json::string_t&>();
  }

  void boolean(const json& obj, const char* key, const std::string& path, bool& out) {
    const json* v = member(obj, key);
    if (!v || !ok()) return;
    if (!v->is_boolean()) return wrongType(*v, path + key, "bool");
    out = v->get<bool>();
  }

  // Only numbers written as plain integers within the int32 range; "1.0",
  // "1e2" and 2147483648 all fail.
  void int32(const json& obj, const char* key, const std::string& path, std::int32_t& out) {
    const json* v = member(obj, key);
    if (!v || !ok()) return;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // The library stores non-negative integers as unsigned, and is_number_integer is true for
    // those too, so this test has to come first. 2147483648 enters this branch, exceeds the limit
    // and falls through to the error; -5 takes the second branch; 1.0 and 1e2 are stored as
    // floating point and match neither.
    if (v->is_number_unsigned()) {
      const auto n = v->get<json::number_unsigned_t>();
      if (n <= static_cast<json::number_unsigned_t>(hi)) {
        out = static_cast<std::int32_t>(n);
        return;
      }
    } else if (v->is_number_integer()) {
      const auto n = v->get<json::number_integer_t>();
      if (n >= lo && n <= hi) {
        out = static_cast<std::int32_t>(n);
        return;
      }
    }
    wrongType(*v, path + key, "int32");
  }

  // A list member; `each` reads one non-null element. Null elements are
  // skipped: the parts that walk these lists expect real records.
  template <class T, class Each>
  void list(const json& obj, const char* key, const std::string& path, std::vector<T>& out,
            const char* elementType, Each each) {
    const json* v = member(obj, key);
    if (!v || !ok()) return;
    listOf(*v, path + key, out, elementType, each);
  }

  template <class T, class Each>
  void listOf(const json& v, const std::string& path, std::vector<T>& out, const char* elementType,
              Each each) {
    // Also called directly for an array that is itself an element, such as a gateway group, where
    // there is no member name to look up.
    if (!v.is_array()) return wrongType(v, path, std::string("[]") + elementType);
    for (std::size_t i = 0; i < v.size() && ok(); ++i) {
      const json& e = v[i];
      if (e.is_null()) continue;
      T item{};
      // The index counts skipped nulls as well, so the path gives the position in the JSON: in
      // [null, 5] the failing element is [1], although the output is still empty.
      each(e, path + "[" + std::to_string(i) + "]", item);
      // The element is read into a local item first, so a half-read one does not reach the list.
      if (ok()) out.push_back(std::move(item));
    }
  }

  // True when `v` is an object; records a failure otherwise.
  bool object(const json& v, const std::string& path, const char* type) {
    // After an earlier failure this returns false without recording anything, and the caller
    // simply leaves.
    if (!ok()) return false;
    if (v.is_object()) return true;
    wrongType(v, path, type);
    return false;
  }

  // Overwrites failure without looking, so callers must have checked ok() first. The element
  // readers meet this because listOf stops its loop at the first failure.
  void wrongType(const json& v, const std::string& path, const std::string& type) {
    std::string kind = v.type_name();
    // Numbers are quoted with their value, as in "number 1.5"; for other types the text gives just
    // the type name, so a string's content does not appear in the error.
    if (v.is_number()) kind += " " + v.dump();
    // The path is empty only for the document itself, which is then called "value".
    const std::string into = path.empty() ? "value" : "field " + path;
    failure = Error("json: cannot unmarshal " + kind + " into " + into + " of type " + type);
  }
};

void readGateway(Reader& r, const json& v, const std::string& path, UserKeyGateway& g) {
  if (!r.object(v, path, "UserKeyGateway")) return;
  // For the path "gateways[0][1]" the member port is reported as "gateways[0][1].port".
  const std::string p = path + ".";
  r.text(v, "host", p, g.Host);
  r.int32(v, "port", p, g.Port);
  r.int32(v, "apiPort", p, g.APIPort);
}

void readArg(Reader& r, const json& v, const std::string& path, UserKeyArg& a) {
  if (!r.object(v, path, "UserKeyArg")) return;
  const std::string p = path + ".";
  r.text(v, "code", p, a.Code);
  r.text(v, "value", p, a.Value);
}

void readPortRule(Reader& r, const json& v, const std::string& path, UserPortRule& rule) {
  if (!r.object(v, path, "UserPortRule")) return;
  const std::string p = path + ".";
  r.text(v, "localHost", p, rule.LocalHost);
  r.int32(v, "localPort", p, rule.LocalPort);
  r.text(v, "scheme", p, rule.Scheme);
  r.text(v, "originHost", p, rule.OriginHost);
  r.int32(v, "originPort", p, rule.OriginPort);
  r.text(v, "agent", p, rule.Agent);
  r.text(v, "host", p, rule.Host);
}

void readDomainRule(Reader& r, const json& v, const std::string& path, UserDomainRule& rule) {
  if (!r.object(v, path, "UserDomainRule")) return;
  const std::string p = path + ".";
  r.text(v, "originHost", p, rule.OriginHost);
  r.int32(v, "originPort", p, rule.OriginPort);
  // The elements are bare strings without a member name, so the callback checks and copies them
  // itself instead of using text().
  r.list(v, "domains", p, rule.Domains, "string",
         [&](const json& e, const std::string& ep, std::string& out) {
           if (!e.is_string()) return r.wrongType(e, ep, "string");
           out = e.get_ref<const json::string_t&>();
         });
  r.text(v, "scheme", p, rule.Scheme);
  r.text(v, "host", p, rule.Host);
  r.text(v, "agent", p, rule.Agent);
}

void readAppClient(Reader& r, const json& obj, const char* key, const std::string& path,
                   std::optional<UserKeyAppClient>& out) {
  // A missing or null client leaves out without a value, while an empty object gives a client
  // whose texts are all empty.
  const json* v = Reader::member(obj, key);
  if (!v || !r.object(*v, path + key, "UserKeyAppClient")) return;
  UserKeyAppClient c;
  const std::string p = path + key + ".";
  r.text(*v, "uiVersion", p, c.UIVersion);
  r.text(*v, "name", p, c.Name);
  r.text(*v, "description", p, c.Description);
  r.text(*v, "version", p, c.Version);
  r.text(*v, "homePage", p, c.HomePage);
  r.text(*v, "proxyVersion", p, c.ProxyVersion);
  // Filled in a local and moved over only when each member was read, so out does not receive a
  // partial client.
  if (r.ok()) out = std::move(c);
}

void readApp(Reader& r, const json& obj, std::optional<UserKeyApp>& out) {
  const json* v = Reader::member(obj, "app");
  if (!v || !r.object(*v, "app", "UserKeyApp")) return;
  UserKeyApp app;
  readAppClient(r, *v, "windows", "app.", app.Windows);
  readAppClient(r, *v, "darwin", "app.", app.Darwin);
  // The app gets a value even when neither client has one, as with {"windows":null}.
  if (r.ok()) out = std::move(app);
}

// The JSON reader's own message, without the library's bracketed error id.
std::string parseErrorText(const std::exception& e) {
  std::string_view text = e.what();
  // The library's messages begin like "[json.exception.parse_error.101] "; the text after the
  // first "] " is kept. A message without that prefix passes through whole.
  if (!text.empty() && text.front() == '[') {
    if (auto close = text.find("] "); close != std::string_view::npos) {
      text.remove_prefix(close + 2);
    }
  }
  return "json: " + std::string(text);
}

}  // namespace

Result<UserKey> ParseUserKeyJSON(std::string_view text) {
  json doc;
  try {
    // The whole text must be a single JSON value: anything but white space after it is an error,
    // and so is an empty payload.
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error(parseErrorText(e));
  }
  Reader r;
  UserKey key;
  // A null at the top is refused here, unlike a null member, which merely leaves its field empty.
  if (!r.object(doc, "", "UserKey")) return *r.failure;
  // The order of these reads decides which error is reported when there are several:
  // {"key":5,"userId":"1"} names userId, although key comes first in the text.
  r.boolean(doc, "isEnabled", "", key.IsEnabled);
  r.int32(doc, "userId", "", key.UserId);
  r.text(doc, "key", "", key.Key);
  // Gateways are a list of lists, so the outer callback runs listOf on each group. A null group is
  // dropped, an empty group stays as an empty vector, and a group that is an object fails as
  // "[]UserKeyGateway".
  r.list(doc, "gateways", "", key.Gateways, "[]UserKeyGateway",
         [&](const json& group, const std::string& gp, std::vector<UserKeyGateway>& out) {
           r.listOf(group, gp, out, "UserKeyGateway",
                    [&](const json& e, const std::string& ep, UserKeyGateway& g) {
                      readGateway(r, e, ep, g);
                    });
         });
  r.list(doc, "args", "", key.Args, "UserKeyArg",
         [&](const json& e, const std::string& ep, UserKeyArg& a) { readArg(r, e, ep, a); });
  r.list(doc, "rules", "", key.PortRules, "UserPortRule",
         [&](const json& e, const std::string& ep, UserPortRule& p) { readPortRule(r, e, ep, p); });
  r.list(doc, "domainRules", "", key.DomainRules, "UserDomainRule",
         [&](const json& e, const std::string& ep, UserDomainRule& d) {
           readDomainRule(r, e, ep, d);
         });
  readApp(r, doc, key.App);
  if (r.failure) return *r.failure;
  // The sum is still empty at this point; UnmarshalKey sets it, since only it has the key text.
  return key;
}

}  // namespace ostrel::wire
