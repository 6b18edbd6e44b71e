// The proxy program's command words and its PAC output, run as a real process
// from a directory of its own that holds its key file.
#include "internal/proxies/pac.h"
#include "internal/proxies/user_key.h"
#include "internal/proxies/utils.h"
#include "platform/fileio.h"
#include "tests/e2e/system.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

namespace ostrel {
namespace {

using testing::BinPath;
using testing::RunProcess;
using testing::TempDir;

const std::string kRecord =
    R"({"userId":1,"key":"k","domainRules":[{"domains":["*.example.com",".example.org","example.net"]}]})";

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = dir_.file(testing::ProgramFile("ostrel-win"));
    std::filesystem::copy_file(testing::ProgramSource("ostrel-win"), program_);
  }

  void writeKeyFile(const std::string& json) {
    auto text = proxies::MarshalKeyText(json, std::string(32, 'p'), 'x');
    ASSERT_TRUE(text) << text.error().Text();
    auto content = proxies::EncodeKey(*text);
    ASSERT_TRUE(content);
    ASSERT_TRUE(platform::WriteFileAtomic(dir_.file("ostrel.data"), *content,
                                          platform::FileAccess::OwnerOnly));
  }

  testing::ProcessResult run(std::vector<std::string> args) {
    testing::ProcessOptions o;
    o.cwd = "/";  // the key file is found beside the program, not in the working directory
    o.unsetEnv = {"BRINXROOT", "OSTREL_TRACE"};
    return RunProcess(program_, args, o);
  }

  TempDir dir_;
  std::string program_;
};

TEST_F(Entry, PacPrintsTheScriptOfTheKeyBesideTheProgram) {
  writeKeyFile(kRecord);
  auto r = run({"pac", "127.0.0.1:8080"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  auto key = proxies::UnmarshalKey(*proxies::MarshalKeyText(kRecord, std::string(32, 'p'), 'x'));
  ASSERT_TRUE(key);
  const std::string script = proxies::BuildPACScript(**key, "127.0.0.1:8080");
  EXPECT_EQ(r.out, proxies::Base64Encode(script));  // no line feed at the end
  EXPECT_NE(script.find("host.match(/^.*\\.example\\.com$/)"), std::string::npos);
}

TEST_F(Entry, PacFallsBackWhenTheKeyCannotBeLoaded) {
  const std::string fallback = proxies::Base64Encode(proxies::FallbackPACScript());
  auto missing = run({"pac", "127.0.0.1:8080"});
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.out, fallback);
  EXPECT_NE(missing.err.find("ostrel.data"), std::string::npos) << missing.err;

  ASSERT_TRUE(platform::WriteFileAtomic(dir_.file("ostrel.data"), "garbage that is no key",
                                        platform::FileAccess::OwnerOnly));
  auto garbage = run({"pac", "127.0.0.1:8080"});
  EXPECT_EQ(garbage.exitCode, 0);
  EXPECT_EQ(garbage.out, fallback);
  EXPECT_FALSE(garbage.err.empty());
}

TEST_F(Entry, CommandWords) {
  writeKeyFile(kRecord);
  auto noAddress = run({"pac"});
  EXPECT_NE(noAddress.exitCode, 0);
  EXPECT_EQ(noAddress.out, "");
  EXPECT_NE(noAddress.err.find("usage"), std::string::npos);

  // "pac" wins over "start" and reads the address at position 2.
  auto both = run({"pac", "127.0.0.1:9", "start"});
  EXPECT_EQ(both.exitCode, 0);
  auto decoded = proxies::Base64Decode(both.out);
  ASSERT_TRUE(decoded) << both.out;
  EXPECT_EQ(decoded->rfind("function FindProxyForURL(url, host) {", 0), 0u);
  EXPECT_NE(decoded->find("PROXY 127.0.0.1:9"), std::string::npos);

  auto stop = run({"stop"});
  EXPECT_EQ(stop.exitCode, 0);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "");
}

TEST_F(Entry, StartReportsAKeyThatCannotBeLoaded) {
  auto r = run({"start"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("failed to load key: "), std::string::npos) << r.err;
  // One standard log line: date and time first.
  const std::string shape = "####/##/## ##:##:## failed";
  ASSERT_GE(r.err.size(), shape.size()) << r.err;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(r.err[i]))) << r.err;
    } else {
      EXPECT_EQ(r.err[i], shape[i]) << r.err;
    }
  }
}

}  // namespace
}  // namespace ostrel
