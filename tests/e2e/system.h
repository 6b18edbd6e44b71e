// The whole system on loopback for end-to-end tests: an origin, an echo
// origin, the development gateway and ostrel-win in a directory of its own
// with its key file, all real processes.
#pragma once

#include "tests/e2e/netns_bed.h"
#include "tests/support/net_client.h"
#include "tests/support/process.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testing {

/// Changes a key record before it is issued.
using KeyEdit = std::function<void(nlohmann::json& record)>;

/// A key the gateway starts handing out `afterSeconds` after its start.
struct LaterKey {
  int afterSeconds = 0;
  KeyEdit edit;
};

struct SystemOptions {
  std::string windowsArgs;               // the key's "windowsArgs" value, if any
  std::vector<std::string> gatewayArgs;  // extra ostrel-gateway options
  bool deadGroupFirst = false;           // a first gateway group that refuses connections
  bool startProxy = true;
  /// The key names a closed port as the gateway's API port, so the key
  /// updater never reaches it: refreshed keys then come only in auth replies.
  bool updaterOff = false;
  KeyEdit editKey;                  // the key the proxy starts with
  std::vector<LaterKey> laterKeys;  // refreshed keys (each with its own sum)
  /// The proxy's file name in appDir (an installed ostrel-win-v<version>.exe);
  /// empty: ProgramFile("ostrel-win").
  std::string programFile;
  /// A test bed of namespaces: the proxy on its near side, the gateway (on
  /// the far side's address) and the origins on its far side. The test's
  /// clients must be made in the near namespace (NetnsBed::InNear).
  const NetnsBed* bed = nullptr;
};

class System {
 public:
  /// Hosts covered by the key's domain rule; the gateway dials 127.0.0.1.
  static constexpr const char* kCoveredHost = "tunnel.localhost";

  explicit System(SystemOptions options = {});
  ~System();

  /// Starts ostrel-win and reads its listener announcement.
  void StartProxy();

  std::uint16_t proxyPort = 0;
  std::uint16_t originPort = 0;
  std::uint16_t echoPort = 0;
  std::uint16_t gatewayPort = 0;
  std::uint16_t apiPort = 0;
  std::string keyText;
  std::vector<std::string> laterKeyTexts;  // in the order of laterKeys
  std::string announcement;                // the proxyInfo line

  TempDir dir;

 private:
  void startGateway(const SystemOptions& options);
  /// `program` on the bed's `side`, or here without a bed.
  std::unique_ptr<Child> start(NetnsBed::Side side, const std::string& program,
                               const std::vector<std::string>& args,
                               const ProcessOptions& options = {}) const;
  const NetnsBed* bed_ = nullptr;

 public:
  std::string appDir;       // holds ostrel-win and ostrel.data
  std::string programPath;  // the proxy program in appDir

  /// The key text in appDir's key file now; empty when it cannot be read.
  std::string KeyFileText() const;
  std::unique_ptr<Child> origin, echo, gateway, proxy;
};

/// With OSTREL_E2E_WINDOWS_BIN set to the Windows build's program directory,
/// the tests run the Windows programs (ostrel-win, ostrel-bootstrap) under
/// wine; the gateway and the origins stay the Linux ones.
bool UnderWine();

/// The shipped program `name` ("ostrel-win", "ostrel-bootstrap") of the
/// build under test.
std::string ProgramSource(const std::string& name);

/// Its file name: `name`, or `name`.exe under wine.
std::string ProgramFile(const std::string& name);

/// How long a program may take to announce itself: longer under wine, where
/// the start and the device queries take seconds.
std::chrono::milliseconds StartTimeout();

/// "HOST:PORT" of a host the key's domain rule covers (tunnelled).
std::string Covered(std::uint16_t port);

/// How many descriptors process `pid` holds open.
int OpenDescriptors(int pid);

/// How often `what` occurs in `text`.
std::size_t CountOf(const std::string& text, const std::string& what);

/// Waits (bounded by `limit`) until `child`'s standard error holds `what` at
/// least `n` times.
bool WaitForCount(Child& child, const std::string& what, std::size_t n,
                  std::chrono::steady_clock::duration limit);

/// "#N " of the gateway connection whose log line holds `what` (the last
/// one), or "?".
std::string ConnectionOf(const std::string& log, const std::string& what);

}  // namespace ostrel::testing
