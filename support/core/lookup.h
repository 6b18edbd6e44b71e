// Name lookups for dials. The system's lookup blocks, and one slow name must
// not hold up the others, so lookups run several at once on a small pool of
// threads of their own; the network threads only wait for the answer. A
// waiting caller can give up at its own deadline (by cancelling, e.g. racing
// the lookup against a timer): the lookup then finishes on its thread and its
// answer is dropped.
#pragma once

#include "ground/errors/error.h"
#include "support/core/net.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::core {

class HostLookup {
 public:
  using Endpoints = std::vector<tcp::endpoint>;
  /// A blocking lookup of a host name and a service (platform::LookupHost,
  /// or a fake in tests).
  using Resolver =
      std::function<Result<Endpoints>(const std::string& host, const std::string& service)>;

  static constexpr std::size_t kThreads = 4;
  /// Lookups running and queued together; one more fails at once rather than
  /// queueing without end behind names that do not answer.
  static constexpr std::size_t kMaxPending = 64;

  explicit HostLookup(Resolver resolver, std::size_t threads = kThreads,
                      std::size_t maxPending = kMaxPending);
  /// Drops the queued lookups and waits for the running ones.
  ~HostLookup() = default;
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  /// Looks `host` and `service` up on the pool and resumes the caller on its
  /// own executor with the addresses or the resolver's error. Cancelling the
  /// wait ends it at once with an error; the lookup itself runs on. Fails at
  /// once with "lookup <host>: too many lookups in progress" when the pool
  /// already holds its limit.
  awaitable<Result<Endpoints>> Lookup(std::string host, std::string service);

 private:
  Resolver resolver_;
  std::size_t maxPending_;
  std::atomic<std::size_t> pending_{0};
  net::thread_pool pool_;  // last: joined before the members its jobs use go
};

/// The process-wide lookup: the system's lookup on kThreads threads. It is
/// never destroyed, so that leaving the process does not wait for a lookup
/// that hangs.
HostLookup& SharedHostLookup();

}  // namespace ostrel::core
