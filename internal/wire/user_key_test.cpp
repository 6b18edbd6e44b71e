// The user key record, its key text and the key file.
#include "internal/wire/user_key.h"
#include "platform/system.h"

#include "internal/wire/base64.h"
#include "platform/fileio.h"
#include "support/core/root.h"
#include "tests/support/process.h"
#include "tests/support/test_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ostrel::wire {
namespace {

// Exactly 32 bytes; the first 16, "a" to "p", double as the IV.
const std::string kPayloadKey = "abcdefghijklmnopqrstuvwxyz012345";
const std::string kFixtureJSON =
    R"({"userId":7,"key":"k1","gateways":[[{"host":"gw.test","port":443,"apiPort":8443}]]})";

// Made with the OpenSSL and coreutils command lines (P = kPayloadKey, J = kFixtureJSON):
//   { printf '%s!' "$P"; printf '%s' "$J" | openssl enc -aes-256-cfb
//       -K "$(printf '%s' "$P" | xxd -p -c64)" -iv "$(printf '%s' "${P:0:16}" | xxd -p)"; } |
//     base64 -w0
const std::string kFixtureKeyText =
    "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXowMTIzNDUhl7wrgFTbt+y3b051Y+1x+cUqniWN4JvFlc5qoz26"
    "BLtMa53rBBtcNHLilc6m1tBxthQxVEQNSeJG/8Q5KMmvD1C8R8hiRYFg8n1bfL8EcnOgAsM=";

// The key file holding kFixtureKeyText (in the file keytext) under the test
// key-file key K:
//   openssl enc -aes-256-cfb -K "$(printf '%s' "$K" | xxd -p -c64)"
//     -iv "$(printf '%s' "${K:0:16}" | xxd -p)" < keytext | xxd -p
const std::string kFixtureKeyFileHex =
    "b545b07f504b8ea82f752fdf9875c6f46af6208cdbec99a9b0e96cfe20b2026cebc21a6a2f053bc54cd2edf76c7e2c"
    "da7cc8ea9af316fc05d0b33953c78e2fd48c0684e87ad96551a1799a4b4b194e69879c71ce7f867e7315413197120b"
    "5ae0b4407880442972e770f358ea6a2d24b9bc0da7711c0ff51082bf6e74ed89aac9edff1c71d6152006bb24f3d1f9"
    "d6f92781da48006ebd0b1d5c64783c";

// Takes two digits per byte and ignores an odd last digit; std::stoi throws when a pair does not
// start with a hexadecimal digit.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Issues a key text for the given JSON. The JSON is encrypted as it stands, without being parsed,
// so tests can also wrap malformed records. On failure it records a test failure and returns an
// empty text, letting the test go on.
std::string keyText(std::string_view json, char byte32 = 'x') {
  auto text = MarshalKeyText(json, kPayloadKey, byte32);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

// Sends the JSON through the full round trip of encrypting, encoding, decoding, decrypting and
// parsing, so the record tests exercise the key text as well.
Result<UserKeyPtr> parse(std::string_view json) { return UnmarshalKey(keyText(json)); }

// Compares both directions with a text made by other tools; a round trip alone would not notice a
// mistake shared by the writer and the reader.
TEST(KeyText, MatchesTheIssuedFormat) {
  auto key = UnmarshalKey(kFixtureKeyText);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ((*key)->UserId, 7);
  EXPECT_EQ((*key)->Key, "k1");
  // An ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ((*key)->Gateways.size(), 1u);
  EXPECT_EQ((*key)->Gateways[0], (std::vector<UserKeyGateway>{{"gw.test", 443, 8443}}));
  EXPECT_EQ((*key)->sum, kFixtureKeyText.substr(0, 32));

  // The fixture was made with '!' as byte 32, so the default 'x' would give a different text.
  EXPECT_EQ(keyText(kFixtureJSON, '!'), kFixtureKeyText);
}

// Sets each field to a value of its own so that swapped members show up, and includes the lowest
// and highest int32, an empty gateway group and an unknown member that must be ignored.
TEST(KeyText, ReadsEveryField) {
  auto key = parse(R"({
    "isEnabled": true, "userId": -2147483648, "key": "tunnel key",
    "gateways": [[{"host": "a", "port": 1, "apiPort": 2}, {"host": "b", "port": 3}], []],
    "args": [{"code": "windowsArgs", "value": "--fail-try=3"}],
    "rules": [{"localHost": "lh", "localPort": 10, "scheme": "tcp", "originHost": "oh",
               "originPort": 2147483647, "agent": "ag", "host": "h"}],
    "domainRules": [{"originHost": "o", "originPort": 443, "domains": ["*.a.com", ".b.org"],
                     "scheme": "s", "host": "h", "agent": "g"}],
    "app": {"windows": {"uiVersion": "1.2.0", "name": "N", "description": "D", "version": "v",
                        "homePage": "https://h", "proxyVersion": "2.0.0"},
            "darwin": {"name": "M"}},
    "unknown": {"anything": [1, "x", null]}
  })");
  ASSERT_TRUE(key) << key.error().Text();
  const UserKey& k = **key;
  EXPECT_TRUE(k.IsEnabled);
  EXPECT_EQ(k.UserId, -2147483648);
  EXPECT_EQ(k.Key, "tunnel key");
  // The second gateway has no apiPort and reads as 0. The empty group is kept, whereas a null one
  // would be dropped.
  EXPECT_EQ(k.Gateways, (std::vector<std::vector<UserKeyGateway>>{
                            {{"a", 1, 2}, {"b", 3, 0}},
                            {},
                        }));
  EXPECT_EQ(k.Args, (std::vector<UserKeyArg>{{"windowsArgs", "--fail-try=3"}}));
  EXPECT_EQ(k.PortRules,
            (std::vector<UserPortRule>{{"lh", 10, "tcp", "oh", 2147483647, "ag", "h"}}));
  EXPECT_EQ(k.DomainRules,
            (std::vector<UserDomainRule>{{"o", 443, {"*.a.com", ".b.org"}, "s", "h", "g"}}));
  ASSERT_TRUE(k.App && k.App->Windows && k.App->Darwin);
  EXPECT_EQ(*k.App->Windows, (UserKeyAppClient{"1.2.0", "N", "D", "v", "https://h", "2.0.0"}));
  EXPECT_EQ(k.App->Darwin->Name, "M");
}

TEST(KeyText, MinimalRecordLeavesTheRestEmpty) {
  auto key = parse(R"({"userId":1,"key":"k"})");
  ASSERT_TRUE(key) << key.error().Text();
  UserKey want;
  want.UserId = 1;
  want.Key = "k";
  // The sum depends on the encrypted text, so it is copied over; the comparison then covers the
  // other fields against their defaults.
  want.sum = (*key)->sum;
  EXPECT_EQ(**key, want);
  EXPECT_FALSE((*key)->App.has_value());
}

TEST(KeyText, OnlyRulesFillsPortRules) {
  // The list is read from "rules" alone. These two names count as unknown members and are ignored
  // without an error.
  auto key = parse(R"({"portRules":[{"host":"x"}],"PortRules":[{"host":"y"}]})");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE((*key)->PortRules.empty());
  key = parse(R"({"rules":[{"host":"z"}]})");
  ASSERT_TRUE(key);
  ASSERT_EQ((*key)->PortRules.size(), 1u);
  EXPECT_EQ((*key)->PortRules[0].Host, "z");
}

// A null leaves its field empty; a null in place of a list element is dropped,
// so the parts that walk the lists only ever see real records.
TEST(KeyText, NullsAreEmptyAndNullElementsAreSkipped) {
  auto key = parse(R"({"isEnabled":null,"userId":null,"key":null,"rules":null,"app":null,
    "gateways":[null,[null,{"host":"g","port":null}]],
    "args":[null,{"code":"c"}],
    "domainRules":[null,{"domains":[null,"a.com",null]}]})");
  ASSERT_TRUE(key) << key.error().Text();
  const UserKey& k = **key;
  EXPECT_EQ(k.UserId, 0);
  EXPECT_EQ(k.Key, "");
  // The outer null and the null inside the group are both dropped, leaving one group with one
  // gateway, whose null port reads as 0.
  EXPECT_EQ(k.Gateways, (std::vector<std::vector<UserKeyGateway>>{{{"g", 0, 0}}}));
  EXPECT_EQ(k.Args, (std::vector<UserKeyArg>{{"c", ""}}));
  ASSERT_EQ(k.DomainRules.size(), 1u);
  EXPECT_EQ(k.DomainRules[0].Domains, (std::vector<std::string>{"a.com"}));
  EXPECT_FALSE(k.App.has_value());

  // Here the app object itself is present, so App has a value while its Windows client has none.
  key = parse(R"({"app":{"windows":null}})");
  ASSERT_TRUE(key);
  ASSERT_TRUE((*key)->App.has_value());
  EXPECT_FALSE((*key)->App->Windows.has_value());
}

// Covers wrong types at each depth of the record, integers just outside int32, numbers in
// fractional or exponent form, a top level that is not an object, and text that is not valid JSON.
TEST(KeyText, StrictTypesFailTheWholeParse) {
  struct Case {
    const char* json;
    const char* error;  // expected text, or "" for any JSON reader error
  } cases[] = {
      {R"({"userId":"1"})", "json: cannot unmarshal string into field userId of type int32"},
      {R"({"userId":1.5})", "json: cannot unmarshal number 1.5 into field userId of type int32"},
      {R"({"userId":1.0})", ""},
      {R"({"userId":1e2})", ""},
      {R"({"userId":2147483648})", ""},
      {R"({"userId":-2147483649})", ""},
      {R"({"key":5})", ""},
      {R"({"isEnabled":"true"})", ""},
      {R"({"gateways":{}})", ""},
      {R"({"gateways":[{"host":"a"}]})", ""},
      {R"({"gateways":[[{"host":"a","port":"443"}]]})",
       "json: cannot unmarshal string into field gateways[0][0].port of type int32"},
      {R"({"args":["windowsArgs"]})", ""},
      {R"({"domainRules":[{"domains":"a.com"}]})", ""},
      {R"({"domainRules":[{"domains":[1]}]})", ""},
      {R"({"app":"x"})", ""},
      {R"({"app":{"windows":{"proxyVersion":2}}})", ""},
      {R"([])", ""},
      {R"(null)", ""},
      {R"({"userId":1)", ""},
      {R"({"userId":1} x)", ""},
  };
  for (const auto& c : cases) {
    auto key = parse(c.json);
    ASSERT_FALSE(key) << c.json;
    const std::string text = key.error().Text();
    if (*c.error != '\0') {
      EXPECT_EQ(text, c.error) << c.json;
    } else {
      // With a start position of 0, rfind can match only at the very beginning, so this is a
      // prefix test. Type errors and the library's syntax errors share that prefix.
      EXPECT_EQ(text.rfind("json: ", 0), 0u) << c.json << " -> " << text;
    }
  }
}

// The cases follow the checks of UnmarshalKey. 32 characters fail the first length check; 33 pass
// it but are no whole number of base64 groups. The text with line breaks has 35 characters, of
// which 28 are base64 and give 21 bytes, too few for the 33 before the payload.
TEST(KeyText, MalformedTexts) {
  // A valid text for the bad character case, which replaces the character at index 5 and expects
  // that index in the error.
  const std::string good = keyText(R"({"userId":1})");
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // prefix of the error text
  } cases[] = {
      {"empty", "", "key should not be empty"},
      {"32 characters", std::string(32, 'A'), "key is too short"},
      {"33 characters", std::string(33, 'A'), "illegal base64 data at input byte 32"},
      {"bad character", good.substr(0, 5) + "*" + good.substr(6),
       "illegal base64 data at input byte 5"},
      // 44 characters decode to exactly 33 bytes: an empty payload.
      {"empty payload", Base64Encode(kPayloadKey + "x"), "json: "},
      // Long enough as a text, too short once the line breaks are dropped.
      {"short after line breaks", "AAAA\nAAAA\nAAAA\nAAAA\nAAAA\nAAAA\nAAAA\n",
       "decoded key is too short"},
      // A payload under another key decrypts to bytes that are not JSON.
      {"wrong payload key", Base64Encode(std::string(32, 'q') + "x" + fromHex(kFixtureKeyFileHex)),
       "json: "},
  };
  for (const auto& c : cases) {
    auto key = UnmarshalKey(c.text);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().Text().rfind(c.error, 0), 0u) << c.name << ": " << key.error().Text();
  }
}

TEST(KeyText, Byte32IsNotExamined) {
  const std::string json = R"({"userId":3,"key":"k","args":[{"code":"a","value":"b"}]})";
  const std::string a = keyText(json, 'x');
  const std::string b = keyText(json, '\xff');
  // Makes sure the two texts really differ, so that equal records below mean something.
  ASSERT_NE(a, b);
  auto ka = UnmarshalKey(a);
  auto kb = UnmarshalKey(b);
  ASSERT_TRUE(ka && kb);
  // The sums agree because 32 base64 characters cover bytes 0 to 23; byte 32 first shows in the
  // character at index 42.
  EXPECT_EQ(**ka, **kb);  // records and sums
}

TEST(KeyText, LineBreaksAreSkippedButKeptInTheSum) {
  std::string text = keyText(R"({"userId":9,"key":"k"})");
  // The later position is inserted first, so both positions count in the original text. Afterwards
  // the single break is at index 10 and the pair at 21 and 22.
  text.insert(20, "\r\n");
  text.insert(10, "\n");
  auto key = UnmarshalKey(text);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ((*key)->UserId, 9);
  // The sum is cut from the text before decoding, so here its 32 characters hold three line break
  // characters and 29 of base64. The same key with other line breaks would have another sum.
  EXPECT_EQ((*key)->sum, text.substr(0, 32));
  EXPECT_EQ((*key)->sum.find('\n'), 10u);
}

TEST(KeyText, MarshalNeedsA32BytePayloadKey) {
  // One byte below and one above the required length; the check comes before any encryption.
  EXPECT_FALSE(MarshalKeyText("{}", std::string(31, 'k'), 'x'));
  EXPECT_FALSE(MarshalKeyText("{}", std::string(33, 'k'), 'x'));
}

// Checks encoding and decoding separately against the OpenSSL output, so the file format is fixed
// and not merely reversible.
TEST(KeyFile, MatchesTheFileFormat) {
  auto content = EncodeKey(kFixtureKeyText);
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, fromHex(kFixtureKeyFileHex));
  auto text = DecodeKey(fromHex(kFixtureKeyFileHex));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kFixtureKeyText);
}

TEST(KeyFile, RoundTripsAnyText) {
  std::string binary;
  // The cast keeps the low eight bits. As 7 is odd, 256 consecutive steps reach each byte value
  // once, so these 300 bytes include NUL and bytes above 127.
  for (int i = 0; i < 300; ++i) binary.push_back(static_cast<char>(i * 7));
  for (const std::string& t : {std::string(), std::string("a"), kFixtureKeyText, binary}) {
    auto content = EncodeKey(t);
    ASSERT_TRUE(content);
    // CFB needs no padding, so the content is as long as the text, also for the empty one.
    EXPECT_EQ(content->size(), t.size());
    auto back = DecodeKey(*content);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(KeyFile, NeedsTheKeyFileKeySetting) {
  // Both calls run while the setting is absent, and their results are asserted only after
  // UseTestKeys. A failing ASSERT leaves the test at once and would otherwise skip that call,
  // affecting the tests that follow in this process.
  platform::UnsetEnv("OSTREL_KEYFILE_KEY");
  auto content = EncodeKey("text");
  auto text = DecodeKey("text");
  testing::UseTestKeys();
  ASSERT_FALSE(content);
  ASSERT_FALSE(text);
  EXPECT_NE(content.error().Text().find("OSTREL_KEYFILE_KEY"), std::string::npos);
}

// Points the process-wide root at a temporary directory for the length of a test, so that LoadKey,
// which takes no path, looks there.
class LoadKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old values must be saved before SetForTest replaces them, as TearDown puts them back.
    development_ = core::IsDevelopment();
    root_ = core::Root();
    core::SetForTest(true, dir_.path());
  }
  void TearDown() override { core::SetForTest(development_, root_); }

  void writeKeyFile(std::string_view content) {
    // A failing ASSERT in a helper returns from the helper only; the calling test continues and
    // then fails on its own checks.
    ASSERT_TRUE(platform::WriteFileAtomic(dir_.file("ostrel.data"), content,
                                          platform::FileAccess::OwnerOnly));
  }

  testing::TempDir dir_;
  bool development_ = false;
  std::string root_;
};

TEST_F(LoadKeyTest, ReadsTheKeyFileOfTheRoot) {
  // The file holds the encrypted fixture as raw bytes, so this covers the full chain from the file
  // to the record.
  writeKeyFile(fromHex(kFixtureKeyFileHex));
  auto key = LoadKey();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ((*key)->UserId, 7);
  EXPECT_EQ((*key)->sum, kFixtureKeyText.substr(0, 32));
}

TEST_F(LoadKeyTest, MissingFileGivesTheFileSystemError) {
  // No file has been written in this test, so reading fails first and LoadKey hands that error on
  // unchanged.
  auto key = LoadKey();
  ASSERT_FALSE(key);
  // The system's own text, in the system's language.
  EXPECT_EQ(key.error().Text(),
            "open " + dir_.file("ostrel.data") + ": " + platform::FileNotFoundText());
}

TEST_F(LoadKeyTest, EmptyFileIsAnEmptyKey) {
  // Empty content decrypts to an empty text, which the first check of UnmarshalKey refuses;
  // reading the file is not what fails.
  writeKeyFile("");
  auto key = LoadKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "key should not be empty");
}

TEST(DecryptAESCFB, DecryptsInPlaceAndChecksItsArguments) {
  // The payload of the fixture key text, decrypted where it lies.
  auto decoded = Base64Decode(kFixtureKeyText);
  ASSERT_TRUE(decoded);
  // Skips the 32 key bytes and the single byte after them.
  std::string payload = decoded->substr(33);
  const std::string_view key(kPayloadKey);
  // Input and output are the same buffer, which is how UnmarshalKey calls it.
  ASSERT_TRUE(DecryptAESCFB(payload.data(), payload.size(), payload, key, key.substr(0, 16)));
  EXPECT_EQ(payload, kFixtureJSON);

  char out[4];
  // 20 bytes is not an AES key length; the next two lines use an IV one byte short and an output
  // one byte shorter than the input.
  EXPECT_FALSE(DecryptAESCFB(out, sizeof out, "abcd", std::string(20, 'k'), key.substr(0, 16)));
  EXPECT_FALSE(DecryptAESCFB(out, sizeof out, "abcd", key, key.substr(0, 15)));
  EXPECT_FALSE(DecryptAESCFB(out, 3, "abcd", key, key.substr(0, 16)));
  // A 24-byte key selects AES-192. Only acceptance is tested, since the input is not real
  // ciphertext.
  EXPECT_TRUE(DecryptAESCFB(out, sizeof out, "abcd", key.substr(0, 24), key.substr(0, 16)));
}

}  // namespace
}  // namespace ostrel::wire
