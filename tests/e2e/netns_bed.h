// A test bed with real kernel TCP between the proxy and its gateway: two
// network namespaces joined by a link (scripts/netns.sh), the proxy and its
// clients on the near side, the gateway and the origins on the far side, on
// private addresses that exist only there. The link can be cut silently,
// the near side moved to another address, or the connections of the moment
// silently killed while new ones work.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

class Child;

/// A link with a real delay between the two sides (bench/tun_link.py): a
/// pair of TUN devices that hold every packet `delay` each way, so both
/// ends' kernel TCP pays for every handshake and acknowledgement itself. A
/// spike (NetnsBed::Spike) holds the packets from far to near `spike`
/// instead, for `spikeFor`, as a queue that fills up.
struct DelayLink {
  std::chrono::milliseconds delay{25};
  std::chrono::milliseconds spike{0};
  std::chrono::seconds spikeFor{0};
  /// Packets lost at random in each direction (0.1: one in ten).
  double loss = 0;
  /// The rate from far to near, and the most a packet waits for it (then
  /// it is dropped); 0: no limit.
  int rateKbit = 0;
  std::chrono::milliseconds queue{0};
};

class NetnsBed {
 public:
  enum class Side { Near, Far };

  /// Makes the namespaces; throws when they cannot be made (no skipping:
  /// the tests that need them must not pass without them). With `link`,
  /// the two sides also meet over a delay link, and the addresses are those
  /// of its ends (cut, change, move and stale act on the other link only).
  /// With `ipv6`, the addresses are the sides' IPv6 ones, bracketed (the
  /// gateway is reached over IPv6).
  explicit NetnsBed(std::optional<DelayLink> link = std::nullopt, bool ipv6 = false);
  /// Removes them with every process inside, also after a failure.
  ~NetnsBed();
  NetnsBed(const NetnsBed&) = delete;
  NetnsBed& operator=(const NetnsBed&) = delete;

  /// Nothing passes either way, and nothing tells either side.
  void Cut();
  void Restore();
  /// The near side gets a new address that new connections use; those from
  /// the old one are silently dead; with `removeOld` the old address goes.
  void Change(bool removeOld);
  /// The connections of this moment are silently dead; new ones work, and
  /// nothing changes on the near side.
  void Stale();
  /// The near side gets a second address that new connections use; the old
  /// one stays and works.
  void Move();
  /// A route elsewhere comes and goes `count` times, every 100 ms.
  void Noise(int count);
  /// The delay link's spike starts now.
  void Spike();
  /// The near side gets a new IPv6 address that new connections use, and
  /// the one they used is deprecated (still assigned), as temporary
  /// addresses rotate.
  void RotateIPv6();

  /// The command line that runs `program` with `args` on `side`.
  std::vector<std::string> Command(Side side, const std::string& program,
                                   const std::vector<std::string>& args) const;

  /// Runs `f` with the calling thread in the near namespace: sockets made
  /// inside belong to it (clients of the proxy, whose listener is on the
  /// near side's loopback).
  template <class F>
  auto InNear(F f) const {
    Entered entered(nearPath_);
    return f();
  }

  const std::string& NearAddress() const { return nearAddr_; }
  const std::string& FarAddress() const { return farAddr_; }

 private:
  // The calling thread stays in a namespace while this lives.
  class Entered {
   public:
    explicit Entered(const std::string& path);
    ~Entered();

   private:
    int own_ = -1;
  };

  void run(const std::vector<std::string>& args);

  std::string script_;
  std::string name_;
  std::string nearPath_;
  std::string nearAddr_;
  std::string farAddr_;
  std::unique_ptr<Child> link_;
};

}  // namespace ostrel::testing
