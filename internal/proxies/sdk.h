// Start-up arguments and device identity: the device description sent to the
// gateways, the key's "windowsArgs" options, and the pool's gateway addresses.
#pragma once

#include "platform/device.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::proxies {

/// Process-wide values set once by SDK::Start, before the listener opens and
/// before the key updater's first cycle; read without locks afterwards.
extern std::string encryptMethod;  // initially "aes-192-cfb"
extern std::int32_t failTry;       // initially 100
/// The most gateway connections kept ready for new tunnels (option
/// "warm-tunnels"; 0: none), at most kMostWarmTunnels.
extern std::int32_t warmTunnels;  // initially 32
inline constexpr std::int32_t kMostWarmTunnels = 64;
/// How long an update transfer may go without a message before it counts as
/// stalled (option "update-stall-seconds", 1 to 3600), and how long after a
/// refreshed key was looked at the next one may be (option
/// "key-gap-seconds", 1 to 3600).
extern std::int32_t updateStallSeconds;  // initially 30
extern std::int32_t keyGapSeconds;       // initially 10
extern std::string sharedDeviceUUID;     // initially empty
extern std::string sharedDeviceName;     // initially empty

class SDK {
 public:
  explicit SDK(platform::DeviceProvider& provider) : provider_(provider) {}

  /// Device UUID, device description, options, pool addresses; cannot fail.
  void Start();
  void parseArgs();
  std::string deviceUUID();
  std::string deviceName();
  /// A property of a query command alias's class ("bios", "SerialNumber"),
  /// trimmed; "" when nothing answers.
  std::string systemOption(const std::string& className, const std::string& propertyName);
  /// The same, nothing when neither the management service nor the query
  /// command (asked for `commandProperty`) answered.
  std::optional<std::string> managementValue(const std::string& alias,
                                             const std::string& propertyName,
                                             const std::string& commandProperty);

 private:
  platform::DeviceProvider& provider_;
};

std::string deviceUUIDFromNetInterface(platform::DeviceProvider& provider);

}  // namespace ostrel::proxies
