// The Windows build under wine, driven from Linux, for what the shared
// whole-program tests cannot show: the same PAC bytes as the Linux build, the
// launcher's command-line quoting and share-mode lock with a Windows program,
// megabytes through the absolute form, and the device identity from the query
// command, the registry and the network interfaces.
#include "platform/crypto.h"
#include "platform/device.h"
#include "tests/e2e/system.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace ostrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kWineRun = std::string(OSTREL_SOURCE_DIR) + "/cmake/wine-run.sh";

class WindowsBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UnderWine()) {
      GTEST_SKIP() << "runs the Windows build: set OSTREL_E2E_WINDOWS_BIN to its program directory";
    }
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string bodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A value under HKEY_LOCAL_MACHINE of the wine prefix, put back as it was
// (or removed) when the object goes.
class PlantedRegistryValue {
 public:
  PlantedRegistryValue(std::string key, std::string name, const std::string& type,
                       const std::string& value)
      : key_(std::move(key)), name_(std::move(name)), type_(type) {
    auto old = RunProcess(kWineRun, {"reg", "query", key_, "/v", name_});
    const auto at = old.out.find(type);
    if (old.exitCode == 0 && at != std::string::npos) {
      old_ = old.out.substr(old.out.find_first_not_of(' ', at + type.size()));
      while (!old_->empty() && (old_->back() == '\n' || old_->back() == '\r')) old_->pop_back();
    }
    set(value);
  }
  ~PlantedRegistryValue() {
    if (old_) {
      set(*old_);
    } else {
      RunProcess(kWineRun, {"reg", "delete", key_, "/v", name_, "/f"});
    }
  }
  PlantedRegistryValue(const PlantedRegistryValue&) = delete;
  PlantedRegistryValue& operator=(const PlantedRegistryValue&) = delete;

 private:
  void set(const std::string& value) {
    auto r =
        RunProcess(kWineRun, {"reg", "add", key_, "/v", name_, "/t", type_, "/d", value, "/f"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  std::string key_, name_, type_;
  std::optional<std::string> old_;
};

// The uuid and device description the proxy sent in its first
// authentication, from the gateway's log.
std::pair<std::string, nlohmann::json> reportedDevice(System& sys) {
  EXPECT_TRUE(sys.gateway->WaitForStderr("auth ok: ", 30s)) << sys.gateway->Stderr();
  const std::string err = sys.gateway->Stderr();
  const auto at = err.find("uuid \"", err.find("auth ok: "));
  if (at == std::string::npos) return {};
  const auto close = err.find('"', at + 6);
  const std::string uuid = err.substr(at + 6, close - at - 6);
  const auto device = err.find("device ", close) + 7;
  return {uuid, nlohmann::json::parse(err.substr(device, err.find('\n', device) - device))};
}

TEST_F(WindowsBuild, PacIsByteIdenticalToTheLinuxBuilds) {
  System sys({.startProxy = false});
  std::filesystem::copy_file(BinPath("ostrel-win"), sys.appDir + "/ostrel-win");
  ProcessOptions o;
  o.unsetEnv = {"BRINXROOT", "OSTREL_TRACE"};
  auto onLinux = RunProcess(sys.appDir + "/ostrel-win", {"pac", "127.0.0.1:8080"}, o);
  auto onWindows = RunProcess(sys.appDir + "/ostrel-win.exe", {"pac", "127.0.0.1:8080"}, o);
  ASSERT_EQ(onLinux.exitCode, 0) << onLinux.err;
  ASSERT_EQ(onWindows.exitCode, 0) << onWindows.err;
  EXPECT_FALSE(onLinux.out.empty());
  EXPECT_TRUE(onWindows.out == onLinux.out) << onWindows.out;
}

TEST_F(WindowsBuild, AbsoluteFormCarriesMegabytesBothWaysOnBothPaths) {
  System sys;
  constexpr std::size_t kDown = 6 * 1024 * 1024 + 7;
  const std::string upload = RandomBytes(3 * 1024 * 1024 + 5, 3);
  for (const std::string& host :
       {Covered(sys.originPort), "127.0.0.1:" + std::to_string(sys.originPort)}) {
    SCOPED_TRACE(host);
    const std::string down = bodyOf(
        RequestThrough(sys.proxyPort, "GET http://" + host + "/bytes/" + std::to_string(kDown) +
                                          " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    ASSERT_EQ(down.size(), kDown);
    bool alphabet = true;
    for (std::size_t i = 0; i < down.size() && alphabet; ++i) {
      alphabet = down[i] == static_cast<char>('a' + i % 26);
    }
    EXPECT_TRUE(alphabet);
    const std::string up = bodyOf(
        RequestThrough(sys.proxyPort, "POST http://" + host + "/md5 HTTP/1.1\r\nHost: " + host +
                                          "\r\nContent-Length: " + std::to_string(upload.size()) +
                                          "\r\n\r\n" + upload));
    EXPECT_NE(up.find(platform::Md5Hex(upload)), std::string::npos) << up;
  }
  EXPECT_TRUE(sys.gateway->WaitForStderr("connect", 5s));
}

TEST_F(WindowsBuild, LauncherStartsTheNewestProgramWithItsArgumentsAndStreams) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  const std::string work = dir.file("work");
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(work);
  std::filesystem::copy_file(ProgramSource("ostrel-bootstrap"), bin + "/ostrel-bootstrap.exe");
  const std::string standIn =
      std::string(std::getenv("OSTREL_E2E_WINDOWS_BIN")) + "/ostrel-standin.exe";
  for (const char* name : {"ostrel-win-v1.9.exe", "ostrel-win-v1.10.exe", "ostrel-win-v1.2.exe"}) {
    std::filesystem::copy_file(standIn, bin + "/" + name);
  }
  ProcessOptions o;
  o.cwd = work;
  o.env = {{"LAUNCHER_RECORD", dir.file("record")}, {"LAUNCHER_PROBE", "probe value"}};
  o.unsetEnv = {"BRINXROOT", "LAUNCHER_HOLD"};
  o.stdinData = "typed line\n";
  o.timeout = 60s;
  const std::vector<std::string> args = {"start",
                                         "two words",
                                         "",
                                         "--x=1",
                                         "say \"hi\"",
                                         "back\\slash\\",
                                         "C:\\dir with space\\",
                                         "\xc3\xa9t\xc3\xa9"};
  auto r = RunProcess(bin + "/ostrel-bootstrap.exe", args, o);
  EXPECT_EQ(r.exitCode, 0);  // whatever the program's status (7)
  EXPECT_EQ(r.out, "to stdout\n");
  EXPECT_EQ(r.err, "to stderr\n");
  const std::string record = readAll(dir.file("record"));
  std::string want = "\\bin\\ostrel-win-v1.10.exe\ncwd ";
  EXPECT_NE(record.find(want), std::string::npos) << record;
  want = "\\work\nenv probe value\n";
  for (const auto& a : args) want += "arg [" + a + "]\n";
  want += "lock held\nstdin [typed line]\n";
  EXPECT_NE(record.find(want), std::string::npos) << record;
  // The lock lies in the working directory and is let go with the launcher.
  EXPECT_FALSE(std::filesystem::exists(bin + "/start.lock"));
  EXPECT_TRUE(std::filesystem::exists(work + "/start.lock"));
}

TEST_F(WindowsBuild, DeviceIdentityFromTheQueryCommandTheManagementServiceAndTheRegistry) {
  const std::string productName = "Ostrel Test Windows \xc3\xa9";
  PlantedRegistryValue product("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                               "ProductName", "REG_SZ", productName);
  // What the query command answers here, decoded and cut as the proxy does.
  ProcessOptions slow;
  slow.timeout = 90s;  // the query service can take long while other programs use it
  auto query = RunProcess(kWineRun, {"wmic", "bios", "get", "serialnumber"}, slow);
  ASSERT_EQ(query.exitCode, 0) << query.err;
  std::string serial = platform::DecodeQueryOutput(query.out);
  for (auto at = serial.find("SerialNumber"); at != std::string::npos;
       at = serial.find("SerialNumber")) {
    serial.replace(at, 12, " ");
  }
  serial.erase(0, serial.find_first_not_of(" \t\r\n"));
  serial.erase(serial.find_last_not_of(" \t\r\n") + 1);
  nlohmann::json withQuery;
  {
    System sys;
    const auto [uuid, device] = reportedDevice(sys);
    EXPECT_EQ(uuid, serial);
    EXPECT_EQ(device.value("uuid", "?"), serial);
    EXPECT_EQ(device.value("version", "?"), productName);
    EXPECT_EQ(device.value("os", "?"), "Windows");
    withQuery = device;
  }
  {
    // Without the query command on the search path the same fields come
    // from the management service it only fronts (recent systems lack it).
    PlantedRegistryValue path(
        "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Environment", "PATH",
        "REG_EXPAND_SZ", "%SystemRoot%\\system32;%SystemRoot%");
    System sys;
    const auto [uuid, device] = reportedDevice(sys);
    EXPECT_EQ(uuid, serial);
    EXPECT_EQ(device.dump(), withQuery.dump());
  }
}

}  // namespace
}  // namespace ostrel::testing
