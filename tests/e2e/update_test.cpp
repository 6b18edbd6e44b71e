// Key refresh and self-update end to end: the development gateway hands the
// running proxy a newer key, and with it an archive and a program, on the
// key updater's connection; the proxy installs them beside itself and only
// then stores the key.
#include "tests/e2e/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A file as it lies on disk: replacing it (even with the same bytes) makes
// another inode.
std::string identityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Every file under `dir`, as paths relative to it.
std::set<std::string> filesUnder(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

KeyEdit withWindowsApp(const std::string& uiVersion, const std::string& proxyVersion) {
  return [=](json& k) {
    k["app"] = {{"windows",
                 {{"uiVersion", uiVersion}, {"proxyVersion", proxyVersion}, {"version", "1.0.0"}}}};
  };
}

KeyEdit addDomain(const std::string& domain) {
  return [=](json& k) { k["domainRules"][0]["domains"].push_back(domain); };
}

std::string plainGet(std::uint16_t port, const std::string& host) {
  const std::string authority = host + ":" + std::to_string(port);
  return "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
         "\r\nConnection: close\r\n\r\n";
}

TEST(KeyRefresh, WithoutAppTheKeyFileIsRewrittenAtOnceAndTheNewRulesApply) {
  System sys({.laterKeys = {{0, addDomain("fresh.localhost")}}});
  // The key updater's first cycle brings the new key.
  ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", 10s)) << sys.proxy->Stderr();
  EXPECT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);
  EXPECT_EQ(modeOf(sys.appDir + "/ostrel.data"), 0600);

  const std::string response =
      RequestThrough(sys.proxyPort, plainGet(sys.originPort, "fresh.localhost"));
  EXPECT_NE(response.find("hello from origin"), std::string::npos) << response;
  // Covered by the new rule: it went through the gateway.
  EXPECT_TRUE(sys.gateway->WaitForStderr("(host fresh.localhost)", 5s)) << sys.gateway->Stderr();
  // No archive or program was asked for.
  EXPECT_EQ(sys.gateway->Stderr().find("sending the"), std::string::npos);
  EXPECT_EQ(sys.gateway->Stderr().find("none to serve"), std::string::npos);
}

TEST(KeyRefresh, ASecondKeyWithinTenSecondsIsIgnored) {
  System sys(
      {.gatewayArgs = {"--key-in-auth-reply"},
       .laterKeys = {{0, addDomain("second.localhost")}, {4, addDomain("third.localhost")}}});
  ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", 10s)) << sys.proxy->Stderr();
  ASSERT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);

  // The third key becomes current; the next tunnel's auth reply carries it.
  const std::string thirdSum = sys.laterKeyTexts[1].substr(0, 32);
  ASSERT_TRUE(sys.gateway->WaitForStderr("now gets the key with sum " + thirdSum, 10s))
      << sys.gateway->Stderr();
  const std::string response =
      RequestThrough(sys.proxyPort, plainGet(sys.originPort, System::kCoveredHost));
  EXPECT_NE(response.find("hello from origin"), std::string::npos) << response;
  ASSERT_TRUE(sys.gateway->WaitForStderr("auth reply carries the current key (sum " + thirdSum, 5s))
      << sys.gateway->Stderr();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);
  const std::string trace = sys.proxy->Stderr();
  EXPECT_EQ(trace.find("key replaced"), trace.rfind("key replaced")) << trace;
}

// The update files the gateway serves, and what the proxy's directory holds
// before the refresh.
struct Updates {
  std::string archive = RandomBytes(256 * 1024 + 3, 11);
  std::string program = RandomBytes(128 * 1024 + 5, 12);
  std::string oldArchive = "the archive installed before";
};

// How the refreshed key reaches the proxy.
enum class Delivery {
  // The key updater's sum request at start: transfers must fit into the one
  // second that connection lives.
  KeyUpdater,
  // The auth reply of a tunnel the test holds open: transfers take as long as
  // they take (the key updater is kept away).
  HeldTunnel,
};

SystemOptions updateOptions(const std::string& dir, const Updates& u, const std::string& version,
                            std::vector<std::string> extra, Delivery delivery,
                            KeyEdit current = withWindowsApp("1.0", "1.0.0"),
                            KeyEdit next = withWindowsApp("1.1", "1.0.5")) {
  writeAll(dir + "/ui.bin", u.archive);
  writeAll(dir + "/program.bin", u.program);
  SystemOptions o;
  o.editKey = std::move(current);
  o.laterKeys = {{0, std::move(next)}};
  o.gatewayArgs = {"--ui-file",       dir + "/ui.bin", "--proxy-file", dir + "/program.bin",
                   "--proxy-version", version,         "--chunk-size", "16384"};
  if (delivery == Delivery::HeldTunnel) {
    o.updaterOff = true;
    o.gatewayArgs.push_back("--key-in-auth-reply");
  }
  o.gatewayArgs.insert(o.gatewayArgs.end(), extra.begin(), extra.end());
  o.startProxy = false;
  return o;
}

// Opens a tunnel through the proxy to the echo origin and keeps it: its
// gateway connection's auth reply carries the refreshed key.
std::unique_ptr<Client> holdTunnel(const System& sys) {
  return ConnectThrough(sys.proxyPort,
                        std::string(System::kCoveredHost) + ":" + std::to_string(sys.echoPort));
}

TEST(SelfUpdate, KeyUpdaterInstallsArchiveAndProgramBesideTheProgramThenStoresTheKey) {
  TempDir files;
  Updates u;
  // Small enough to arrive within the updater connection's second even on a
  // loaded machine under a sanitizer.
  u.archive.resize(40 * 1024 + 3);
  u.program.resize(24 * 1024 + 5);
  System sys(updateOptions(files.path(), u, "1.0.5", {}, Delivery::KeyUpdater));
  writeAll(sys.appDir + "/app.asar", u.oldArchive);
  sys.StartProxy();

  ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", StartTimeout()))
      << sys.proxy->Stderr() << sys.gateway->Stderr();
  EXPECT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);
  EXPECT_TRUE(readAll(sys.appDir + "/app.asar") == u.archive);
  EXPECT_TRUE(readAll(sys.appDir + "/ostrel-win-v1.0.5.exe") == u.program);
  if (!UnderWine()) {  // access lists, not mode bits, on Windows
    EXPECT_EQ(modeOf(sys.appDir + "/app.asar"), 0644);
    EXPECT_EQ(modeOf(sys.appDir + "/ostrel-win-v1.0.5.exe"), 0755);
    EXPECT_EQ(modeOf(sys.appDir + "/ostrel.data"), 0600);
  }
  // Nothing else is left behind: no .latest files, no temporary files.
  EXPECT_EQ(filesUnder(sys.appDir),
            (std::set<std::string>{"app.asar", ProgramFile("ostrel-win"), "ostrel-win-v1.0.5.exe",
                                   "ostrel.data"}));
}

TEST(SelfUpdate, AsksOnlyForWhatIsNewerThanTheCurrentKeyAnnounces) {
  struct Case {
    const char* what;
    KeyEdit current, next;
    bool archive, program;          // asked for
    const char* running = nullptr;  // the proxy's file name, when versioned
  };
  const KeyEdit sameVersionsNewRule = [](json& k) {
    withWindowsApp("1.0", "1.0.0")(k);
    addDomain("more.localhost")(k);
  };
  const Case cases[] = {
      // Versions compare part by part as numbers: 1.2 is older than 1.10.
      {"older archive, newer program", withWindowsApp("1.10", "1.9.9"),
       withWindowsApp("1.2", "2.0"), false, true},
      {"no windows record yet", nullptr, withWindowsApp("0.1", "2.0"), true, true},
      {"same versions", withWindowsApp("1.0", "1.0.0"), sameVersionsNewRule, false, false},
      // It would not be installed, so the key would never be stored.
      {"program no newer than the running one", withWindowsApp("1.0", "1.0.0"),
       withWindowsApp("1.1", "2.0"), true, false, "ostrel-win-v2.0.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir files;
    const Updates u;
    SystemOptions o =
        updateOptions(files.path(), u, "2.0", {}, Delivery::HeldTunnel, c.current, c.next);
    if (c.running) o.programFile = c.running;
    System sys(o);
    const std::string running = identityOf(sys.programPath);
    sys.StartProxy();
    auto tunnel = holdTunnel(sys);
    ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", 10s))
        << sys.proxy->Stderr() << sys.gateway->Stderr();
    EXPECT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);
    const std::string log = sys.gateway->Stderr();
    EXPECT_EQ(log.find("sending the archive") != std::string::npos, c.archive) << log;
    EXPECT_EQ(log.find("sending the program") != std::string::npos, c.program) << log;
    if (c.running) {
      EXPECT_EQ(identityOf(sys.programPath), running);
    } else {
      EXPECT_EQ(std::filesystem::exists(sys.appDir + "/ostrel-win-v2.0.exe"), c.program);
    }
  }
}

TEST(SelfUpdate, NothingAGatewaySendsUnaskedIsInstalled) {
  TempDir files;
  const Updates u;
  writeAll(files.file("program.bin"), u.program);
  writeAll(files.file("ui.bin"), u.archive);
  SystemOptions o;
  o.programFile = "ostrel-win-v1.0.0.exe";
  o.editKey = withWindowsApp("1.0", "0.9");
  o.updaterOff = true;
  o.startProxy = false;
  // Well-formed transfers that nobody asked for, on the tunnel's connection:
  // programs newer than the running one and the key's, and an archive.
  o.gatewayArgs = {
      "--proxy-file",  files.file("program.bin"), "--ui-file", files.file("ui.bin"), "--chunk-size",
      "16384",         "--push-program",          "1.0.1",     "--push-program",     "2.0",
      "--push-archive"};
  System sys(o);
  const std::string running = identityOf(sys.programPath);
  sys.StartProxy();
  auto tunnel = holdTunnel(sys);

  ASSERT_TRUE(sys.gateway->WaitForStderr("archive sent", 15s)) << sys.gateway->Stderr();
  ASSERT_TRUE(WaitForCount(*sys.proxy, "transfer not asked for, ignored", 3, 5s))
      << sys.proxy->Stderr();
  std::this_thread::sleep_for(300ms);
  const std::string trace = sys.proxy->Stderr();
  EXPECT_EQ(trace.find("installed "), std::string::npos) << trace;
  EXPECT_EQ(identityOf(sys.programPath), running);
  // Nothing was written, no .latest file stays, the key is the same.
  EXPECT_EQ(filesUnder(sys.appDir),
            (std::set<std::string>{"ostrel-win-v1.0.0.exe", "ostrel.data"}));
  EXPECT_EQ(sys.KeyFileText(), sys.keyText);
  // And it still serves.
  const std::string response =
      RequestThrough(sys.proxyPort, plainGet(sys.originPort, System::kCoveredHost));
  EXPECT_NE(response.find("hello from origin"), std::string::npos) << response;
}

TEST(SelfUpdate, AFailedTransferInstallsNothingOfItAndKeepsTheKey) {
  struct Case {
    const char* what;
    std::string version;
    std::vector<std::string> gatewayArgs;
    bool archiveInstalled;  // the other transfer may still complete
    bool programInstalled;
    const char* gatewayLine;  // logged once the gateway has done its part
    const char* proxyLine;    // traced once the proxy has done its part, if any
  };
  const Case cases[] = {
      {"wrong archive sum",
       "1.0.5",
       {"--wrong-sum", "ui"},
       false,
       true,
       "program sent",
       "installed "},
      {"wrong program sum",
       "1.0.5",
       {"--wrong-sum", "proxy"},
       true,
       false,
       "program sent",
       "ostrel.exe.latest: sum mismatch"},
      {"version with a suffix",
       "1.0.5-beta",
       {},
       true,
       false,
       "program sent",
       "ostrel.exe.latest ignored"},
      {"version with a path",
       "../../1.0.5",
       {},
       true,
       false,
       "program sent",
       "ostrel.exe.latest ignored"},
      // Cut short, the gateway closes the tunnel's connection; the proxy
      // reconnects, and the key in that auth reply falls under the rate limit.
      {"archive cut short",
       "1.0.5",
       {"--stop-transfer", "ui:2"},
       false,
       false,
       "closing in",
       nullptr},
      {"program cut short",
       "1.0.5",
       {"--stop-transfer", "proxy:2"},
       true,
       false,
       "closing in",
       "installed "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir files;
    const Updates u;
    System sys(updateOptions(files.path(), u, c.version, c.gatewayArgs, Delivery::HeldTunnel));
    writeAll(sys.appDir + "/app.asar", u.oldArchive);
    // A program of that version installed before: an interrupted transfer
    // must leave it as it was.
    const std::string oldProgram = "the program installed before";
    writeAll(sys.appDir + "/ostrel-win-v1.0.5.exe", oldProgram);
    const auto before = filesUnder(sys.dir.path());
    sys.StartProxy();
    auto tunnel = holdTunnel(sys);

    ASSERT_TRUE(sys.gateway->WaitForStderr(c.gatewayLine, 10s)) << sys.gateway->Stderr();
    if (c.proxyLine) {
      ASSERT_TRUE(sys.proxy->WaitForStderr(c.proxyLine, 10s)) << sys.proxy->Stderr();
    }
    // Whatever else could still happen would be a second key or transfer.
    std::this_thread::sleep_for(300ms);

    EXPECT_EQ(sys.KeyFileText(), sys.keyText);
    EXPECT_EQ(sys.proxy->Stderr().find("key replaced"), std::string::npos);
    EXPECT_TRUE(readAll(sys.appDir + "/app.asar") ==
                (c.archiveInstalled ? u.archive : u.oldArchive));
    EXPECT_TRUE(readAll(sys.appDir + "/ostrel-win-v1.0.5.exe") ==
                (c.programInstalled ? u.program : oldProgram));
    // No other file appeared anywhere, in or above the proxy's directory: a
    // partial download is removed with its connection.
    EXPECT_EQ(filesUnder(sys.dir.path()), before);
  }
}

TEST(SelfUpdate, KeyUpdaterKeepsItsConnectionWhileAPacedTransferArrives) {
  TempDir files;
  const Updates u;  // 17 + 9 data messages, 250 ms apart: over six seconds
  System sys(
      updateOptions(files.path(), u, "1.0.5", {"--chunk-delay-ms", "250"}, Delivery::KeyUpdater));
  writeAll(sys.appDir + "/app.asar", u.oldArchive);
  sys.StartProxy();

  ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", 25s))
      << sys.proxy->Stderr() << sys.gateway->Stderr();
  EXPECT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);
  EXPECT_TRUE(readAll(sys.appDir + "/app.asar") == u.archive);
  EXPECT_TRUE(readAll(sys.appDir + "/ostrel-win-v1.0.5.exe") == u.program);
  // All on the first cycle's connection, which the proxy closes once done.
  const std::string log = sys.gateway->Stderr();
  EXPECT_EQ(CountOf(log, "on the api port"), 1u) << log;
  EXPECT_EQ(CountOf(log, "sending the program"), 1u) << log;
  EXPECT_TRUE(sys.gateway->WaitForStderr("closed by the proxy", 5s)) << sys.gateway->Stderr();
}

TEST(SelfUpdate, AStalledTransferLetsTheKeyUpdaterCloseItsConnection) {
  TempDir files;
  const Updates u;
  SystemOptions o = updateOptions(files.path(), u, "1.0.5",
                                  {"--stall-transfer", "ui:1", "--stall-transfer", "proxy:1"},
                                  Delivery::KeyUpdater);
  // A stall limit of 3 s in place of 30.
  o.windowsArgs = " --update-stall-seconds=3";
  System sys(std::move(o));
  writeAll(sys.appDir + "/app.asar", u.oldArchive);
  const std::string oldProgram = "the program installed before";
  writeAll(sys.appDir + "/ostrel-win-v1.0.5.exe", oldProgram);
  sys.StartProxy();

  ASSERT_TRUE(sys.gateway->WaitForStderr("stalling the program", 10s)) << sys.gateway->Stderr();
  const auto stalled = std::chrono::steady_clock::now();
  // The first api connection: kept while its transfers might still come,
  // closed by the proxy once they have been silent for the stall limit.
  const std::string log = sys.gateway->Stderr();
  const auto api = log.find(" on the api port");
  ASSERT_NE(api, std::string::npos) << log;
  const auto id = log.rfind('#', api);
  const std::string closed = log.substr(id, log.find(' ', id) - id) + " closed by the proxy";
  ASSERT_TRUE(sys.gateway->WaitForStderr(closed, 10s)) << sys.gateway->Stderr();
  EXPECT_GE(std::chrono::steady_clock::now() - stalled, 2500ms);

  EXPECT_EQ(sys.KeyFileText(), sys.keyText);
  EXPECT_EQ(sys.proxy->Stderr().find("key replaced"), std::string::npos);
  EXPECT_TRUE(readAll(sys.appDir + "/app.asar") == u.oldArchive);
  EXPECT_TRUE(readAll(sys.appDir + "/ostrel-win-v1.0.5.exe") == oldProgram);
}

TEST(SelfUpdate, TheSameKeyOnASecondTunnelDuringATransferIsIgnored) {
  TempDir files;
  const Updates u;  // 17 + 9 data messages, 250 ms apart: over six seconds
  SystemOptions o =
      updateOptions(files.path(), u, "1.0.5", {"--chunk-delay-ms", "250"}, Delivery::HeldTunnel);
  // A second key is looked at one second after the first, not ten.
  o.windowsArgs = " --key-gap-seconds=1";
  System sys(std::move(o));
  writeAll(sys.appDir + "/app.asar", u.oldArchive);
  sys.StartProxy();
  auto first = holdTunnel(sys);
  ASSERT_TRUE(sys.gateway->WaitForStderr("sending the archive", 10s)) << sys.gateway->Stderr();
  // Past the second within which a second key is refused anyway.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(sys.gateway->Stderr().find("program sent"), std::string::npos)
      << "the transfer ended before the second tunnel";
  auto second = holdTunnel(sys);
  ASSERT_TRUE(sys.proxy->WaitForStderr("key ignored: a refresh is in progress", 10s))
      << sys.proxy->Stderr();

  ASSERT_TRUE(sys.proxy->WaitForStderr("key replaced", 25s))
      << sys.proxy->Stderr() << sys.gateway->Stderr();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sys.KeyFileText(), sys.laterKeyTexts[0]);
  EXPECT_TRUE(readAll(sys.appDir + "/app.asar") == u.archive);
  EXPECT_TRUE(readAll(sys.appDir + "/ostrel-win-v1.0.5.exe") == u.program);
  const std::string trace = sys.proxy->Stderr();
  EXPECT_EQ(CountOf(trace, "key replaced"), 1u) << trace;
  EXPECT_EQ(CountOf(trace, "installed "), 2u) << trace;
  EXPECT_EQ(trace.find("sum mismatch"), std::string::npos) << trace;
  const std::string log = sys.gateway->Stderr();
  EXPECT_EQ(CountOf(log, "sending the archive"), 1u) << log;
  EXPECT_EQ(CountOf(log, "sending the program"), 1u) << log;
}

// A refresh that fails is not fetched again with the next key that brings
// it: tunnels keep bringing the same key (a key is looked at a second after
// the last), and the archive or program is sent once.
TEST(SelfUpdate, ARefreshThatFailsIsNotFetchedAgainAtOnce) {
  struct Case {
    const char* what;
    std::string version;  // served; the key announces 1.0.5
    std::vector<std::string> gatewayArgs;
    KeyEdit next;      // asks for one of the two
    const char* sent;  // the gateway's line for each fetch
  };
  const Case cases[] = {
      {"wrong sum",
       "1.0.5",
       {"--wrong-sum", "ui"},
       withWindowsApp("1.1", "1.0.0"),
       "sending the archive"},
      {"another version than announced",
       "1.0.6",
       {},
       withWindowsApp("1.0", "1.0.5"),
       "sending the program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir files;
    const Updates u;
    SystemOptions o = updateOptions(files.path(), u, c.version, c.gatewayArgs, Delivery::HeldTunnel,
                                    withWindowsApp("1.0", "1.0.0"), c.next);
    o.windowsArgs = " --key-gap-seconds=1";
    System sys(std::move(o));
    writeAll(sys.appDir + "/app.asar", u.oldArchive);
    sys.StartProxy();
    std::vector<std::unique_ptr<Client>> tunnels;
    tunnels.push_back(holdTunnel(sys));
    ASSERT_TRUE(sys.proxy->WaitForStderr("refresh failed 1 time(s) in a row", 10s))
        << sys.proxy->Stderr() << sys.gateway->Stderr();
    // More tunnels, each on a connection whose auth reply carries the key.
    for (int i = 0;
         i < 3 && sys.proxy->Stderr().find("its refresh failed lately") == std::string::npos; ++i) {
      std::this_thread::sleep_for(1200ms);
      tunnels.push_back(holdTunnel(sys));
    }
    ASSERT_TRUE(sys.proxy->WaitForStderr("key ignored: its refresh failed lately", 5s))
        << sys.proxy->Stderr();
    std::this_thread::sleep_for(300ms);
    const std::string log = sys.gateway->Stderr();
    EXPECT_EQ(CountOf(log, c.sent), 1u) << log;
    EXPECT_EQ(sys.KeyFileText(), sys.keyText);
    EXPECT_EQ(filesUnder(sys.appDir),
              (std::set<std::string>{"app.asar", ProgramFile("ostrel-win"), "ostrel.data"}));
  }
}

TEST(SelfUpdate, WhatACrashLeftBesideTheProgramIsRemovedAtStart) {
  SystemOptions o;
  o.updaterOff = true;
  o.startProxy = false;
  System sys(std::move(o));
  for (const char* name : {"app.asar.latest", "ostrel.exe.latest", "app.asar.tmp-0a1b2c"}) {
    writeAll(sys.appDir + "/" + name, std::string(4096, 'x'));
  }
  writeAll(sys.appDir + "/app.asar", "the installed archive");
  sys.StartProxy();
  EXPECT_EQ(filesUnder(sys.appDir),
            (std::set<std::string>{"app.asar", ProgramFile("ostrel-win"), "ostrel.data"}));
}

}  // namespace
}  // namespace ostrel::testing
