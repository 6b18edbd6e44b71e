#include "internal/proxies/sdk.h"

#include "ground/types/types.h"
#include "ground/utils/string.h"
#include "internal/proxies/conn_pool.h"
#include "internal/proxies/current_key.h"
#include "internal/wire/user_key.h"
#include "support/core/json.h"

#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace ostrel::proxies {

std::string encryptMethod = "aes-192-cfb";
std::int32_t failTry = 100;
std::int32_t warmTunnels = 32;
std::int32_t updateStallSeconds = 30;
std::int32_t keyGapSeconds = 10;
std::string sharedDeviceUUID;
std::string sharedDeviceName;

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

// The query command prints the property's name as a header line before the
// values; the header goes, the rest is the value.
std::string queryValue(const std::string& output, std::string_view header) {
  return std::string(trimSpace(replaceAll(output, header, " ")));
}

// The management class behind a query command alias.
std::string managementClass(std::string_view alias) {
  if (alias == "bios") return "Win32_BIOS";
  if (alias == "computersystem") return "Win32_ComputerSystem";
  return std::string(alias);
}

// Splits at every run of white space. A run at the start gives an empty first
// token; empty tokens name no option.
std::vector<std::string> splitSpace(const std::string& text) {
  auto re = utils::RegexpCompile("\\s+");
  if (!re) return {text};
  std::vector<std::string> tokens;
  boost::sregex_token_iterator it(text.begin(), text.end(), **re, -1);
  for (boost::sregex_token_iterator end; it != end; ++it) tokens.push_back(it->str());
  return tokens;
}

}  // namespace

void SDK::Start() {
  sharedDeviceUUID = deviceUUID();
  sharedDeviceName = deviceName();
  parseArgs();

  ConnPool::Groups groups;
  if (const wire::UserKeyPtr key = CurrentUserKey()) {
    for (const auto& group : key->Gateways) {
      auto& addrs = groups.emplace_back();
      for (const auto& gateway : group) {
        addrs.push_back(gateway.Host + ":" + std::to_string(gateway.Port));
      }
    }
  }
  // Nothing reads the groups before the listener opens.
  sharedConnPool.SetAddrs(std::move(groups));
}

void SDK::parseArgs() {
  const wire::UserKeyPtr key = CurrentUserKey();
  if (!key) return;
  const wire::UserKeyArg* windowsArgs = nullptr;
  for (const auto& arg : key->Args) {
    if (arg.Code == "windowsArgs") {
      windowsArgs = &arg;
      break;
    }
  }
  if (windowsArgs == nullptr || windowsArgs->Value.empty()) return;

  for (const std::string& token : splitSpace(windowsArgs->Value)) {
    std::string_view name = token;
    std::string_view value;
    if (const auto eq = token.find('='); eq != std::string::npos) {
      name = std::string_view(token).substr(0, eq);
      value = std::string_view(token).substr(eq + 1);
    }
    name = trimDashes(trimSpace(name));
    value = trimSpace(value);
    if (name == "encrypt-method") {
      encryptMethod = std::string(value);
    } else if (name == "fail-try") {
      const std::int32_t n = types::Int(std::string(value));
      if (n > 0) failTry = n;
    } else if (name == "update-stall-seconds" || name == "key-gap-seconds") {
      // Seconds from 1 to an hour; anything else keeps the value.
      if (!value.empty() && value.size() <= 4 &&
          value.find_first_not_of("0123456789") == std::string_view::npos) {
        const std::int32_t n = types::Int(std::string(value));
        if (n >= 1 && n <= 3600)
          (name == "key-gap-seconds" ? keyGapSeconds : updateStallSeconds) = n;
      }
    } else if (name == "warm-tunnels") {
      // A count from 0 to kMostWarmTunnels; anything else keeps the value.
      if (!value.empty() && value.size() <= 2 &&
          value.find_first_not_of("0123456789") == std::string_view::npos) {
        const std::int32_t n = types::Int(std::string(value));
        if (n <= kMostWarmTunnels) warmTunnels = n;
      }
    }
  }
}

std::optional<std::string> SDK::managementValue(const std::string& alias,
                                                const std::string& propertyName,
                                                const std::string& commandProperty) {
  // The management service answers the query command's own queries, and
  // answers them where the command is gone; the command stays for a system
  // whose service cannot be reached from here.
  if (auto values = provider_.QueryManagement(managementClass(alias), propertyName)) {
    std::string joined;
    for (std::size_t i = 0; i < values->size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += trimSpace((*values)[i]);
    }
    return std::string(trimSpace(joined));
  }
  if (auto wmic = provider_.LookPath("wmic")) {
    if (auto out = provider_.RunCapture(*wmic, {alias, "get", commandProperty})) {
      return queryValue(*out, propertyName);
    }
  }
  return std::nullopt;
}

std::string SDK::deviceUUID() {
  // Final even when empty: the interfaces are only for a machine that
  // answers no management query.
  if (auto serial = managementValue("bios", "SerialNumber", "serialnumber")) return *serial;
  return deviceUUIDFromNetInterface(provider_);
}

std::string deviceUUIDFromNetInterface(platform::DeviceProvider& provider) {
  auto interfaces = provider.Interfaces();
  if (!interfaces) return "";
  for (const auto& ni : *interfaces) {
    if (!ni.addressesReadable || ni.addresses.empty()) continue;
    std::string mac = utils::HexLower(ni.hardwareAddress, ":");
    // Addresses that begin with four zero bytes are placeholders of virtual
    // adapters, not a device's own.
    if (mac.rfind("00:00:00:00:", 0) != 0) return mac;
  }
  return "";
}

std::string SDK::systemOption(const std::string& className, const std::string& propertyName) {
  return managementValue(className, propertyName, propertyName).value_or("");
}

std::string SDK::deviceName() {
  std::string version;
  if (auto name = provider_.ReadMachineRegistryString(
          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "ProductName")) {
    version = std::move(*name);
  }
  const std::string uuid = systemOption("bios", "SerialNumber");
  const std::string manufacturer = systemOption("computersystem", "Manufacturer");
  const std::string model = systemOption("computersystem", "Model");
  const std::string userName = systemOption("computersystem", "UserName");

  nlohmann::json description = nlohmann::json::object();
  description["brand"] = manufacturer;
  description["manufacturer"] = manufacturer;
  description["model"] = model;
  description["name"] = userName;
  description["os"] = "Windows";
  description["uuid"] = uuid;
  description["version"] = version;
  return core::MarshalCompact(description);
}

}  // namespace ostrel::proxies
