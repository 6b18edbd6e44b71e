/*
 * Runs the key tool in process, with string streams in place of the console, and checks exit
 * status, output and messages. Most cases first issue a key text from kRecord, then feed it to
 * another command and decode the result with wire::UnmarshalKey or compare it with the original.
 * The key-file cases work in temporary directories and depend on the test keys in the environment,
 * so a test that changes a key has to restore it.
 */
#include "internal/keytool/keytool.h"
#include "platform/fileio.h"
#include "platform/system.h"

#include "internal/wire/user_key.h"
#include "tests/support/process.h"
#include "tests/support/test_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel::keytool {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The streams live in this frame and Run takes references to them, so their contents are copied
// into the Outcome before returning.
Outcome run(std::vector<std::string> args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = Run(args, {in, out, err});
  return {status, out.str(), err.str()};
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Has no "app" member, which lets the bump test show that the version record is created when
// missing.
const std::string kRecord =
    R"({"userId":7,"key":"tunnel-key","gateways":[[{"host":"127.0.0.1","port":9000,"apiPort":9001}]],)"
    R"("domainRules":[{"domains":["a.test"]}]})";

TEST(KeyTool, IssueThenInspectGivesTheRecordBack) {
  auto issued = run({"issue"}, kRecord);
  ASSERT_EQ(issued.status, 0) << issued.err;
  const std::string text = trimmed(issued.out);
  auto key = wire::UnmarshalKey(text);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ((*key)->UserId, 7);
  EXPECT_EQ((*key)->Key, "tunnel-key");
  ASSERT_EQ((*key)->Gateways.size(), 1u);
  EXPECT_EQ((*key)->Gateways[0][0].APIPort, 9001);

  // A fresh random payload key each time.
  EXPECT_NE(trimmed(run({"issue"}, kRecord).out), text);

  auto inspected = run({"inspect", text});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_NE(inspected.out.find("\"userId\": 7"), std::string::npos) << inspected.out;
  // The sum is the start of the text itself, so it can be predicted without decoding.
  EXPECT_NE(inspected.out.find("sum: " + text.substr(0, 32)), std::string::npos);
}

TEST(KeyTool, KeyFileRoundTripWithOwnerOnlyFile) {
  testing::TempDir dir;
  const std::string text = trimmed(run({"issue"}, kRecord).out);
  // Passes a directory as the path and a trailing newline on standard input, covering both the
  // default file name and the trimming.
  auto wrote = run({"write-keyfile", dir.path()}, text + "\n");
  ASSERT_EQ(wrote.status, 0) << wrote.err;
  auto st = platform::StatPath(dir.file("ostrel.data"));
  ASSERT_TRUE(st) << st.error().Text();
  if (platform::FilesHaveModeBits()) {
    EXPECT_EQ(st->mode & 0777, 0600u);  // else access lists
  }
  // Equal sizes show that the newline was not stored and that the key-file encoding adds no bytes.
  EXPECT_EQ(static_cast<std::size_t>(st->size), text.size());

  auto read = run({"read-keyfile", dir.file("ostrel.data")});
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(trimmed(read.out), text);
}

TEST(KeyTool, BadInputIsReportedWithStatusOne) {
  testing::TempDir dir;
  const std::string text = trimmed(run({"issue"}, kRecord).out);
  { std::ofstream(dir.file("junk")) << "not a key file"; }
  // Each case fails at its own point: parsing the record, decoding the key text, reading the file
  // or decoding what it held. The 40 percent signs are long enough to pass the length check that
  // "short" fails, yet are not base64.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {{"issue"}, "{not json", "bad key record"},
      {{"issue"}, R"({"userId":"7"})", "bad key record"},
      {{"issue"}, R"({"userId":1.5})", "bad key record"},
      {{"inspect", "short"}, "", "key is too short"},
      {{"inspect", std::string(40, '%')}, "", "bad key text"},
      {{"inspect", ""}, "", "key should not be empty"},
      {{"write-keyfile", dir.path(), "@@@@" + text}, "", "bad key text"},
      {{"read-keyfile", dir.file("missing")}, "", "read key file"},
      {{"read-keyfile", dir.file("junk")}, "", "key file does not hold a key"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(KeyTool, WrongKeyFileKeyIsRefused) {
  testing::TempDir dir;
  const std::string text = trimmed(run({"issue"}, kRecord).out);
  ASSERT_EQ(run({"write-keyfile", dir.path(), text}).status, 0);
  // Changes the key between writing and reading; this works because the tool takes up the new
  // value within the same process.
  platform::SetEnv("OSTREL_KEYFILE_KEY", "ffffffffffffffffffffffffffffffff");
  auto r = run({"read-keyfile", dir.path()});
  // Restored before the expectations, so later tests see the usual keys whatever the outcome here.
  testing::UseTestKeys();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wrong OSTREL_KEYFILE_KEY"), std::string::npos) << r.err;
}

TEST(KeyTool, BumpMakesARefreshedKeyWithNewVersions) {
  const std::string text = trimmed(run({"issue"}, kRecord).out);
  auto bumped = run({"bump", text, "--ui-version", "1.2.0", "--proxy-version", "2.0", "--set",
                     R"(domainRules=[{"domains":["b.test"]}])"});
  ASSERT_EQ(bumped.status, 0) << bumped.err;
  auto key = wire::UnmarshalKey(trimmed(bumped.out));
  ASSERT_TRUE(key) << key.error().Text();
  // The sum comes from the fresh payload key, so it changes although the record still belongs to
  // user 7.
  EXPECT_NE((*key)->sum, text.substr(0, 32));
  EXPECT_EQ((*key)->UserId, 7);
  ASSERT_TRUE((*key)->App && (*key)->App->Windows);
  EXPECT_EQ((*key)->App->Windows->UIVersion, "1.2.0");
  EXPECT_EQ((*key)->App->Windows->ProxyVersion, "2.0");
  ASSERT_EQ((*key)->DomainRules.size(), 1u);
  EXPECT_EQ((*key)->DomainRules[0].Domains[0], "b.test");

  // The value is valid JSON, so it passes the --set parsing and is refused by the record check;
  // the next line fails earlier, while decoding the key text.
  EXPECT_EQ(run({"bump", text, "--set", "userId=\"x\""}).status, 1);
  EXPECT_EQ(run({"bump", "garbage-garbage-garbage-garbage-garbage"}).status, 1);
}

TEST(KeyTool, HelpAndUsage) {
  for (const char* cmd : {"issue", "inspect", "write-keyfile", "read-keyfile", "bump"}) {
    auto r = run({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("usage: ostrel-keytool ") + cmd), std::string::npos);
  }
  // Usage errors give 2, unlike the bad input above, which gives 1: no command, an unknown
  // command, and a command without its required path.
  EXPECT_EQ(run({}).status, 2);
  EXPECT_EQ(run({"frobnicate"}).status, 2);
  EXPECT_EQ(run({"read-keyfile"}).status, 2);
}

}  // namespace
}  // namespace ostrel::keytool
