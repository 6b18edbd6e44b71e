// Start-up arguments, device identity and the pool's gateway addresses.
#include "internal/proxies/sdk.h"

#include "internal/proxies/conn_pool.h"
#include "internal/proxies/test_fixtures.h"
#include "internal/wire/user_key.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::proxies {
namespace {

using namespace std::string_literals;

// Answers the device queries from tables and records what was asked.
class FakeDevice : public platform::DeviceProvider {
 public:
  bool hasWmic = false;
  // "class get property" -> output; a missing entry is a failed run.
  std::map<std::string, std::string> outputs;
  // "Class Property" -> the values; a missing entry is a failed query.
  std::map<std::string, std::vector<std::string>> management;
  Result<std::string> registry = Error("registry: not available on this platform");
  Result<std::vector<platform::NetInterface>> interfaces = std::vector<platform::NetInterface>{};

  std::vector<std::string> runs;
  int interfaceCalls = 0;

  Result<std::string> LookPath(std::string_view name) override {
    if (hasWmic && name == "wmic") return Ok(std::string("C:\\wbem\\wmic.exe"));
    return Error("exec: \"" + std::string(name) + "\": executable file not found in %PATH%");
  }
  Result<std::string> RunCapture(const std::string& path,
                                 const std::vector<std::string>& args) override {
    EXPECT_EQ(path, "C:\\wbem\\wmic.exe");
    std::string key;
    for (const auto& a : args) key += (key.empty() ? "" : " ") + a;
    runs.push_back(key);
    auto it = outputs.find(key);
    if (it == outputs.end()) return Error("exit status 1");
    return Ok(it->second);
  }
  Result<std::vector<std::string>> QueryManagement(std::string_view className,
                                                   std::string_view property) override {
    auto it = management.find(std::string(className) + " " + std::string(property));
    if (it == management.end()) return Error("system management: query failed");
    return it->second;
  }
  Result<std::string> ReadMachineRegistryString(std::string_view keyPath,
                                                std::string_view valueName) override {
    EXPECT_EQ(keyPath, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    EXPECT_EQ(valueName, "ProductName");
    return registry;
  }
  Result<std::vector<platform::NetInterface>> Interfaces() override {
    ++interfaceCalls;
    return interfaces;
  }
};

platform::NetInterface iface(std::string name, std::vector<std::string> addresses,
                             std::string hardware, bool readable = true) {
  return platform::NetInterface{std::move(name), readable, std::move(addresses),
                                std::move(hardware)};
}

// Keeps the process-wide values of this area as they were.
class SDKTest : public WithKey {
 protected:
  void SetUp() override {
    WithKey::SetUp();
    savedMethod_ = encryptMethod;
    savedFailTry_ = failTry;
    savedWarm_ = warmTunnels;
    savedUUID_ = sharedDeviceUUID;
    savedName_ = sharedDeviceName;
    savedAddrs_ = sharedConnPool.Addrs();
  }
  void TearDown() override {
    encryptMethod = savedMethod_;
    failTry = savedFailTry_;
    warmTunnels = savedWarm_;
    sharedDeviceUUID = savedUUID_;
    sharedDeviceName = savedName_;
    sharedConnPool.SetAddrs(savedAddrs_);
    WithKey::TearDown();
  }

 private:
  std::string savedMethod_;
  std::int32_t savedFailTry_ = 0;
  std::int32_t savedWarm_ = 0;
  std::string savedUUID_, savedName_;
  ConnPool::Groups savedAddrs_;
};

struct ArgsCase {
  const char* name;
  std::vector<wire::UserKeyArg> args;
  std::string method;
  std::int32_t failTry;
};

TEST_F(SDKTest, ParseArgs) {
  const ArgsCase cases[] = {
      {"leading space and two options",
       {{"windowsArgs", " --encrypt-method=aes-256-cfb --fail-try=5"}},
       "aes-256-cfb",
       5},
      {"tabs and line feeds separate too",
       {{"windowsArgs", "\t--fail-try=4\n\n--encrypt-method=raw\r\n"}},
       "raw",
       4},
      {"dashes trimmed at both ends", {{"windowsArgs", "-fail-try-=7"}}, "start", 7},
      {"names are case-sensitive",
       {{"windowsArgs", "Fail-Try=7 --Encrypt-Method=raw"}},
       "start",
       100},
      {"zero keeps fail-try", {{"windowsArgs", "--fail-try=0"}}, "start", 100},
      {"negative keeps fail-try", {{"windowsArgs", "--fail-try=-3"}}, "start", 100},
      {"no number keeps fail-try", {{"windowsArgs", "--fail-try=x"}}, "start", 100},
      {"method without equals sign is empty", {{"windowsArgs", "--encrypt-method"}}, "", 100},
      {"spaces around equals sign", {{"windowsArgs", "--encrypt-method = aes-128-cfb"}}, "", 100},
      {"later token wins",
       {{"windowsArgs", "--encrypt-method=aes-128-cfb --encrypt-method=raw"}},
       "raw",
       100},
      {"value after the first equals sign", {{"windowsArgs", "--encrypt-method=a=b"}}, "a=b", 100},
      {"other names ignored", {{"windowsArgs", "--listen-random --port=1"}}, "start", 100},
      {"only the first windowsArgs entry",
       {{"macArgs", "--fail-try=2"},
        {"windowsArgs", "--fail-try=3"},
        {"windowsArgs", "--fail-try=9"}},
       "start",
       3},
      {"empty first entry ends the search",
       {{"windowsArgs", ""}, {"windowsArgs", "--fail-try=9"}},
       "start",
       100},
      {"code compared exactly", {{"WindowsArgs", "--fail-try=9"}}, "start", 100},
  };
  for (const auto& c : cases) {
    wire::UserKey key;
    key.Args = c.args;
    useKey(key);
    encryptMethod = "start";
    failTry = 100;
    FakeDevice device;
    SDK(device).parseArgs();
    EXPECT_EQ(encryptMethod, c.method) << c.name;
    EXPECT_EQ(failTry, c.failTry) << c.name;
  }
}

TEST_F(SDKTest, WarmTunnelsOptionTakesACountAndKeepsTheDefaultOtherwise) {
  const std::pair<const char*, std::int32_t> cases[] = {
      {"--warm-tunnels=3", 3},  {"--warm-tunnels=0", 0},  {"warm-tunnels=64", 64},
      {"--warm-tunnels=65", 8}, {"--warm-tunnels=-1", 8}, {"--warm-tunnels=x", 8},
      {"--warm-tunnels=", 8},   {"--warm-tunnels", 8},    {"--warm-tunnels=2x", 8},
  };
  for (const auto& [args, want] : cases) {
    wire::UserKey key;
    key.Args = {{"windowsArgs", args}};
    useKey(key);
    warmTunnels = 8;
    FakeDevice device;
    SDK(device).parseArgs();
    EXPECT_EQ(warmTunnels, want) << args;
  }
}

TEST_F(SDKTest, DeviceUUIDFallsBackToInterfacesWithoutTheQueryCommand) {
  FakeDevice device;
  device.interfaces = std::vector<platform::NetInterface>{
      iface("placeholder", {"10.0.0.1/8"}, "\0\0\0\0\x12\x34"s),
      iface("down", {}, "\xaa\xbb\xcc\xdd\xee\xff"),
      iface("unreadable", {"10.0.0.2/8"}, "\xaa\xbb\xcc\xdd\xee\x01", false),
      iface("eth0", {"192.168.1.2/24", "fe80::1/64"}, "\x0A\x1b\xC0\x00\xfe\x0f"s),
  };
  EXPECT_EQ(SDK(device).deviceUUID(), "0a:1b:c0:00:fe:0f");

  // The first interface with addresses but no hardware address ends the walk.
  device.interfaces = std::vector<platform::NetInterface>{
      iface("placeholder", {"10.0.0.1/8"}, "\0\0\0\0\x12\x34"s),
      iface("tunnel", {"10.8.0.1/32"}, ""),
      iface("eth0", {"192.168.1.2/24"}, "\x0a\x1b\xc0\x00\xfe\x0f"s),
  };
  EXPECT_EQ(SDK(device).deviceUUID(), "");

  device.interfaces = Error("route ip+net: no such device");
  EXPECT_EQ(SDK(device).deviceUUID(), "");
  EXPECT_TRUE(device.runs.empty());
}

TEST_F(SDKTest, DeviceUUIDFromTheQueryIsFinalEvenWhenEmpty) {
  FakeDevice device;
  device.hasWmic = true;
  device.interfaces = std::vector<platform::NetInterface>{iface("eth0", {"1.2.3.4/8"}, "\x01\x02")};

  device.outputs["bios get serialnumber"] = "SerialNumber  \r\r\nPF1ABC23  \r\r\n\r\r\n";
  EXPECT_EQ(SDK(device).deviceUUID(), "PF1ABC23");

  device.outputs["bios get serialnumber"] = "SerialNumber  \r\r\n\r\r\n";
  EXPECT_EQ(SDK(device).deviceUUID(), "");
  EXPECT_EQ(device.interfaceCalls, 0);

  // A failed run is as if the command were missing.
  device.outputs.clear();
  EXPECT_EQ(SDK(device).deviceUUID(), "01:02");
  EXPECT_EQ(device.interfaceCalls, 1);
}

TEST_F(SDKTest, DeviceNameWithEveryQueryFailing) {
  FakeDevice device;
  EXPECT_EQ(
      SDK(device).deviceName(),
      R"({"brand":"","manufacturer":"","model":"","name":"","os":"Windows","uuid":"","version":""})");
  device.hasWmic = true;  // present, but every run fails
  EXPECT_EQ(
      SDK(device).deviceName(),
      R"({"brand":"","manufacturer":"","model":"","name":"","os":"Windows","uuid":"","version":""})");
}

TEST_F(SDKTest, DeviceNameFromRegistryAndQueries) {
  FakeDevice device;
  device.hasWmic = true;
  device.registry = Ok(std::string("Windows 10 Pro"));
  device.outputs = {
      {"bios get SerialNumber", "SerialNumber\r\nPF1ABC23\r\n"},
      {"computersystem get Manufacturer", "Manufacturer\r\nLENOVO\r\n"},
      {"computersystem get Model", "Model  \r\n20XW \"Carbon\"\r\n"},
      {"computersystem get UserName", "UserName\r\nDESK\\ann\r\n"},
  };
  EXPECT_EQ(SDK(device).deviceName(),
            R"({"brand":"LENOVO","manufacturer":"LENOVO","model":"20XW \"Carbon\"",)"
            R"("name":"DESK\\ann","os":"Windows","uuid":"PF1ABC23","version":"Windows 10 Pro"})");
  const std::vector<std::string> order = {
      "bios get SerialNumber", "computersystem get Manufacturer", "computersystem get Model",
      "computersystem get UserName"};
  EXPECT_EQ(device.runs, order);
}

// The management service answers before the query command is even looked
// for; an answer with no instance is as final as an empty column.
TEST_F(SDKTest, DeviceIdentityFromTheManagementService) {
  FakeDevice device;
  device.hasWmic = true;
  device.interfaces = std::vector<platform::NetInterface>{iface("eth0", {"1.2.3.4/8"}, "\x01\x02")};
  device.registry = Ok(std::string("Windows 11 Pro"));
  device.management = {
      {"Win32_BIOS SerialNumber", {"  PF1ABC23 "}},
      {"Win32_ComputerSystem Manufacturer", {"Kaese GmbH"}},
      {"Win32_ComputerSystem Model", {"A", "B"}},
      {"Win32_ComputerSystem UserName", {""}},  // null: nobody at the console
  };
  EXPECT_EQ(SDK(device).deviceUUID(), "PF1ABC23");
  EXPECT_EQ(SDK(device).deviceName(),
            R"({"brand":"Kaese GmbH","manufacturer":"Kaese GmbH","model":"A\nB",)"
            R"("name":"","os":"Windows","uuid":"PF1ABC23","version":"Windows 11 Pro"})");
  EXPECT_TRUE(device.runs.empty());

  device.management["Win32_BIOS SerialNumber"] = {};
  EXPECT_EQ(SDK(device).deviceUUID(), "");
  EXPECT_EQ(device.interfaceCalls, 0);
}

TEST_F(SDKTest, StartSetsIdentityOptionsAndPoolGroups) {
  wire::UserKey key;
  key.Args = {{"windowsArgs", "--encrypt-method=aes-128-cfb --fail-try=12"}};
  key.Gateways = {{{"a", 1, 11}, {"b", 2, 12}}, {}, {{"c", 3, 13}}};
  useKey(key);
  FakeDevice device;
  device.interfaces = std::vector<platform::NetInterface>{iface("eth0", {"1.2.3.4/8"}, "\xab\xcd")};

  SDK(device).Start();

  EXPECT_EQ(sharedDeviceUUID, "ab:cd");
  // The description's uuid has no fallback to the interfaces.
  EXPECT_EQ(
      sharedDeviceName,
      R"({"brand":"","manufacturer":"","model":"","name":"","os":"Windows","uuid":"","version":""})");
  EXPECT_EQ(encryptMethod, "aes-128-cfb");
  EXPECT_EQ(failTry, 12);
  const ConnPool::Groups groups = {{"a:1", "b:2"}, {}, {"c:3"}};
  EXPECT_EQ(sharedConnPool.Addrs(), groups);

  // A key without gateways leaves the pool without groups.
  useKey(wire::UserKey{});
  SDK(device).Start();
  EXPECT_TRUE(sharedConnPool.Addrs().empty());
}

}  // namespace
}  // namespace ostrel::proxies
