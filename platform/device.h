// The facilities the device identity is computed from: on Windows the system
// query command, the registry and the network interfaces; elsewhere a provider
// answers what it can (the registry read fails, the query command is looked up
// on the search path like any executable and is normally absent).
#pragma once

#include "ground/errors/error.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

struct NetInterface {
  std::string name;
  /// False when the interface's addresses could not be read.
  bool addressesReadable = true;
  /// Its addresses as text (e.g. "127.0.0.1/8").
  std::vector<std::string> addresses;
  /// Raw hardware address bytes; empty for an interface without one.
  std::string hardwareAddress;
};

class DeviceProvider {
 public:
  virtual ~DeviceProvider() = default;
  /// Path of an executable found by name on the search path.
  virtual Result<std::string> LookPath(std::string_view name) = 0;
  /// Runs the executable with `args`, standard input and error connected to
  /// nothing, and waits; success (exit status 0) gives the captured standard
  /// output. Blocking: call it outside the network threads.
  virtual Result<std::string> RunCapture(const std::string& path,
                                         const std::vector<std::string>& args) = 0;
  /// The values of `property` of every instance of the system management
  /// class `className` (namespace root\cimv2, e.g. "Win32_BIOS",
  /// "SerialNumber"), in the system's order; a value that is null reads "".
  /// Fails where the system has no management service (everywhere but
  /// Windows). Blocking: call it outside the network threads.
  virtual Result<std::vector<std::string>> QueryManagement(std::string_view className,
                                                           std::string_view property) = 0;
  /// A string value of a key under HKEY_LOCAL_MACHINE, opened for reading values.
  virtual Result<std::string> ReadMachineRegistryString(std::string_view keyPath,
                                                        std::string_view valueName) = 0;
  /// The network interfaces in the system's order.
  virtual Result<std::vector<NetInterface>> Interfaces() = 0;
};

/// The text a query command wrote: UTF-16LE when it starts with that
/// byte-order mark (the mark dropped), else the console's code page (the OEM
/// one) on Windows and UTF-8 elsewhere; in UTF-8, with carriage returns
/// removed.
std::string DecodeQueryOutput(std::string_view raw);

/// The provider of the platform the program runs on.
std::unique_ptr<DeviceProvider> NewDeviceProvider();

}  // namespace ostrel::platform
