// The proxy program's command words and its PAC output, run as a real process
// from a directory of its own that holds its key file.
#include "ground/utils/utf8.h"
#include "internal/proxies/domain_rules.h"
#include "internal/proxies/pac.h"
#include "internal/proxies/proxy.h"
#include "internal/wire/base64.h"
#include "internal/wire/user_key.h"
#include "platform/fileio.h"
#include "tests/e2e/system.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>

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
    auto text = wire::MarshalKeyText(json, std::string(32, 'p'), 'x');
    ASSERT_TRUE(text) << text.error().Text();
    auto content = wire::EncodeKey(*text);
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
  auto key = wire::UnmarshalKey(*wire::MarshalKeyText(kRecord, std::string(32, 'p'), 'x'));
  ASSERT_TRUE(key);
  const std::string script = proxies::BuildPACScript(**key, "127.0.0.1:8080");
  EXPECT_EQ(r.out, wire::Base64Encode(script));  // no line feed at the end
  EXPECT_NE(script.find("host.match(/^[^\\n]*\\.example\\.com$/)"), std::string::npos);
}

// The JavaScript engine that runs PAC scripts in these tests: Node.js
// (scripts/setup.sh installs Debian's nodejs). Empty when there is none.
std::string javaScriptEngine() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (const char* name : {"node", "nodejs"}) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const auto end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (end > start && std::filesystem::is_regular_file(candidate)) return candidate;
      start = end + 1;
    }
  }
  return "";
}

// Runs each script's FindProxyForURL for every host in one engine process:
// per script, its answers in host order, or the error that stopped it.
const char* const kRunScripts = R"(
const vm = require('vm');
let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const { scripts, hosts } = JSON.parse(input);
  const answers = scripts.map((script) => {
    try {
      const context = vm.createContext({ hosts });
      vm.runInContext(script, context, { timeout: 5000 });
      return vm.runInContext('hosts.map((h) => FindProxyForURL("http://" + h + "/", h))',
                             context, { timeout: 20000 });
    } catch (e) {
      return 'error: ' + e.message;
    }
  });
  process.stdout.write(JSON.stringify(answers));
});
)";

// Odd domain patterns: quotes, backslashes, every regular-expression
// character, line breaks and separators, non-ASCII, runs of stars.
const std::vector<std::string> kOddDomains = {
    "*.example.com",
    ".example.com",
    "example.com",
    "",
    "*",
    "**",
    "a.*",
    "*+",
    "*)",
    "a)b*",
    "*(((a*)*)*)*!",
    "*.+?^${}()|[]/",
    ".+?^${}()|[]/",
    "[a-z]*",
    "^*$",
    "*{2}",
    "a|b*",
    "*?",
    "/*/",
    "*\"q\"*",
    "\"q\".com",
    ".'s",
    "*\\d*",
    "\\",
    ".\\",
    "*\n*",
    "a\rb*",
    "*\xE2\x80\xA8*",
    "\xE2\x80\xA9",
    "*.b\xC3\xBC"
    "cher.de",
    "\xE4\xBE\x8B.jp",
    ".\xF0\x9F\x98\x80",
    "*\xF0\x9F\x98\x80*",
    "*a*b*",
    "x*y*z",
    "*\\u0041*",
    "*$/)); x = (/",
};

// Hosts to ask about: generic ones, and for each domain the domain itself,
// its stars filled in several ways, and near misses.
std::vector<std::string> hostsFor(const std::vector<std::string>& domains) {
  std::vector<std::string> hosts = {"",
                                    "example.com",
                                    "a.example.com",
                                    "EXAMPLE.COM",
                                    "a",
                                    "ab",
                                    "a\nb",
                                    "a\rb",
                                    std::string(120, 'a'),
                                    "(((" + std::string(117, 'a'),
                                    "(((a" + std::string(116, ')')};
  const std::string fills[] = {
      "", "x", "xyz", "\n", "\r", "\xE2\x80\xA8", "\xC3\xBC", "\xF0\x9F\x98\x80"};
  for (const auto& d : domains) {
    for (const auto& fill : fills) {
      std::string h;
      for (const char c : d) {
        if (c == '*') {
          h += fill;
        } else {
          h += c;
        }
      }
      hosts.push_back(h);
      hosts.push_back("a" + h);
      hosts.push_back(h + "a");
    }
    hosts.push_back(d);
    if (!d.empty()) hosts.push_back(d.substr(1));
  }
  // A host is text: cutting a pattern may have split a character.
  std::erase_if(hosts, [](const std::string& h) { return !utils::ValidUtf8(h); });
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

TEST_F(Entry, PacScriptCoversWhatTheProxyCovers) {
  const std::string engine = javaScriptEngine();
  ASSERT_FALSE(engine.empty())
      << "no JavaScript engine (node) on PATH: scripts/setup.sh installs Debian's nodejs";
  const std::string address = "127.0.0.1:3128";
  // One key per domain, each run through `ostrel-win pac`, so that every
  // answer tells about one pattern.
  nlohmann::json input = {{"scripts", nlohmann::json::array()}};
  std::vector<std::shared_ptr<const wire::UserKey>> keys;
  for (const auto& domain : kOddDomains) {
    const std::string record =
        nlohmann::json{{"userId", 1}, {"key", "k"}, {"domainRules", {{{"domains", {domain}}}}}}
            .dump();
    writeKeyFile(record);
    auto r = run({"pac", address});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto script = wire::Base64Decode(r.out);
    ASSERT_TRUE(script) << r.out;
    input["scripts"].push_back(*script);
    auto key = wire::UnmarshalKey(*wire::MarshalKeyText(record, std::string(32, 'p'), 'x'));
    ASSERT_TRUE(key) << key.error().Text();
    keys.push_back(*key);
  }
  const std::vector<std::string> hosts = hostsFor(kOddDomains);
  input["hosts"] = hosts;

  testing::ProcessOptions o;
  o.stdinData = input.dump();
  o.timeout = std::chrono::milliseconds(60000);
  auto js = RunProcess(engine, {"-e", kRunScripts}, o);
  ASSERT_EQ(js.exitCode, 0) << js.err;
  const auto answers = nlohmann::json::parse(js.out);
  ASSERT_EQ(answers.size(), kOddDomains.size());
  for (std::size_t d = 0; d < kOddDomains.size(); ++d) {
    SCOPED_TRACE("domain " + nlohmann::json(kOddDomains[d]).dump());
    ASSERT_TRUE(answers[d].is_array()) << answers[d].dump();
    ASSERT_EQ(answers[d].size(), hosts.size());
    std::size_t covered = 0;
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      const bool proxy = proxies::ruleForDomain(*keys[d], hosts[h]).has_value();
      covered += proxy ? 1 : 0;
      EXPECT_EQ(answers[d][h].get<std::string>(), proxy ? "PROXY " + address : "DIRECT")
          << "host " << nlohmann::json(hosts[h]).dump();
    }
    EXPECT_GT(covered, 0u);  // every pattern covers some host of the table
  }
}

TEST_F(Entry, PacFallsBackWhenTheKeyCannotBeLoaded) {
  const std::string fallback = wire::Base64Encode(proxies::FallbackPACScript());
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
  auto decoded = wire::Base64Decode(both.out);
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
