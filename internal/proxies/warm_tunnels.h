// Warm tunnels: gateway connections kept ready for the next tunnels. A ready
// connection was made like any other (the pool's race, the ticket record on
// standard output, the authentication) and carries nothing yet; a new tunnel
// takes one and sends its connect request at once, instead of waiting for a
// dial, a ticket and an authentication reply. How many are kept follows the
// recent demand; none are kept once tunnels stop.
//
// Threading: every ready connection lives on a strand of its own. A tunnel
// that takes one moves onto that strand (see AppConn::Start) and replaces the
// set's watcher with itself there. The set's bookkeeping is under one mutex,
// held only for the bookkeeping itself.
#pragma once

#include "internal/proxies/backoff.h"
#include "internal/proxies/conn_gateway.h"
#include "platform/clock.h"
#include "support/core/net.h"

#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::proxies {

/// How many ready connections the recent tunnels call for: none once no
/// tunnel started for a minute; one while tunnels came one at a time (never
/// two within a second) during the last minute; otherwise `cap`. A browser's
/// page opens a couple of dozen tunnels within one round trip, more than the
/// most seen within a second before it, and a second page may follow within
/// a round trip: a set that waits for the demand to show would always be one
/// page late. Plain logic: the caller passes the time.
class WarmDemand {
 public:
  using Clock = platform::BootClock;
  static constexpr std::chrono::seconds kWindow{60};

  explicit WarmDemand(std::size_t cap) : cap_(cap) {}

  /// A tunnel started at `now` (times never go back).
  void Record(Clock::time_point now);
  /// The ready connections wanted at `now`.
  std::size_t Want(Clock::time_point now) const;

 private:
  std::size_t cap_;
  // The latest starts, at most cap_ of them: enough to count a second's
  // starts up to the cap.
  std::deque<Clock::time_point> recent_;
  // Per second of the window, the most starts seen within one second that
  // ended in it.
  struct Second {
    std::int64_t index = -1;
    std::size_t peak = 0;
  };
  std::array<Second, kWindow.count()> seconds_{};
};

/// When the ready set may dial, after failures: each failed dial, and each
/// ready connection lost soon after it became ready, pauses dialling (see
/// Backoff); `mostInRow` dials in a row that never became ready stop it until
/// a tunnel gets through. Plain logic: the caller passes the time.
class DialPauses {
 public:
  using Clock = platform::BootClock;

  DialPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest, int mostInRow)
      : backoff_(first, longest), mostInRow_(mostInRow) {}

  /// A failure at `now`; one `inRow` (a dial that never became ready) counts
  /// towards the stop. True when it is the failure that stops dialling.
  bool Failed(Clock::time_point now, bool inRow);
  /// A dial became ready: the count of failed dials in a row starts over
  /// (the pause it may have set runs on).
  void DialReady() { inRow_ = 0; }
  /// A ready connection was handed out: the next pause is the first again.
  void HandedOut() { backoff_.Reset(); }
  /// Nothing to forget: no failure counted, no pause set.
  bool Clear() const {
    return inRow_ == 0 && backoff_.AtFirst() && pausedUntil_ == Clock::time_point{};
  }
  bool Stopped() const { return inRow_ >= mostInRow_; }
  /// A tunnel got through, or the network is new: the failures, the pause
  /// they set and a stop are all forgotten.
  void Forget();
  /// Whether a dial may start at `now`.
  bool MayDial(Clock::time_point now) const { return now >= pausedUntil_ && !Stopped(); }

 private:
  Backoff backoff_;
  int mostInRow_;
  int inRow_ = 0;
  Clock::time_point pausedUntil_{};
};

class ConnPool;

class WarmTunnels {
 public:
  /// Ages run on while the machine sleeps: a connection made before a sleep
  /// is never handed out as fresh after it.
  using Clock = platform::BootClock;
  /// A ready connection is closed once it has waited this long (gateways may
  /// drop idle connections); the demand then dials a fresh one.
  static constexpr std::chrono::seconds kIdleLimit{20};
  /// How often the set looks at its connections while it keeps any.
  static constexpr std::chrono::seconds kTendInterval{1};
  /// A ready connection the gateway lets go of within this long of becoming
  /// ready counts as a failed dial; one lost later does not.
  static constexpr std::chrono::seconds kLostSoon{2};
  /// Pauses after a failed dial: doubling from the first to the longest
  /// (see Backoff).
  static constexpr std::chrono::seconds kFirstPause{1};
  static constexpr std::chrono::seconds kLongestPause{30};
  /// After this many dials in a row that never became ready (refused, or
  /// dropped before the authentication) no more are made until a tunnel gets
  /// through again: a gateway that refuses everything is not dialled for
  /// nobody.
  static constexpr int kMostFailuresInRow = 3;
  /// The default for the most connections kept (start-up option
  /// "warm-tunnels"): as many as a browser opens to one proxy at most.
  static constexpr std::size_t kDefaultMost = 32;

  /// The time the set goes by for ages, pauses and expiry: the clock's,
  /// unless a test gives its own. Before Start only.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }

  /// Keeps ready connections, at most `most` (0: none), each on a strand of
  /// `executor`, dialled through `pool`; none when the pool has no address.
  /// Start-up only, before any TakeOrWait.
  void Start(net::any_io_executor executor, std::size_t most, const ConnPool& pool);

  /// A tunnel authenticated on a connection of its own and sent its connect
  /// request: the gateways answer, so dialling resumes if it had stopped.
  void NoteTunnelThrough();

  /// The network changed: the ready connections that new connections would
  /// no longer leave from (the preferred address changed, or theirs went)
  /// are closed and replaced at once, with no failure counted; the dials on
  /// their way are kept only if they left from the preferred address; the
  /// demand learnt is kept. Connections that a tunnel carries are not the
  /// set's (see GatewayConn::DropThoseLeadingNowhere). Returns how many
  /// ready connections were closed. Blocks on the system's route lookups:
  /// call it where that is allowed (the network-change strand does it).
  std::size_t OnNetworkChange();
  /// A tunnel starts now: notes the demand and hands out a ready connection
  /// authenticated under the current key, if one waits; tops the set up
  /// either way. When none is ready but a connection dialled before this call
  /// is on its way that no other tunnel waits for, waits for that one (at
  /// most kWaitLimit): it is ready no later than a dial started now would
  /// be. Nothing when none comes (the caller then dials its own). Resumes on
  /// the caller's executor. The caller moves onto the connection's strand,
  /// attaches itself there as watcher and checks IsClosed() before it sends
  /// (a connection may end between the hand-out and then).
  awaitable<std::shared_ptr<GatewayConn>> TakeOrWait();
  /// The longest a tunnel waits for a connection on its way.
  static constexpr std::chrono::seconds kWaitLimit = GatewayConn::kHandshakeLimit;

  /// Keeps no more connections and lets go of the ready ones. Call once the
  /// context has stopped and before it is destroyed: its sockets must not
  /// outlive it.
  void Stop();

 private:
  class Watcher;
  struct Ready {
    std::shared_ptr<GatewayConn> conn;
    std::shared_ptr<Watcher> watcher;
    wire::UserKeyPtr key;  // the record the connection authenticated with
    Clock::time_point since;
  };

  // A tunnel waiting for a connection on its way; woken on its executor.
  struct Waiter {
    explicit Waiter(net::any_io_executor executor) : wake(std::move(executor)) {}
    std::shared_ptr<GatewayConn> conn;  // set under mu_ when handed one
    wire::UserKeyPtr key;               // what conn authenticated with
    net::steady_timer wake;
  };

  // What a change of the books under mu_ asks to start: it starts once the
  // mutex is released, since a coroutine spawned there may run at once, on
  // this thread, and come back for the mutex.
  struct Work {
    std::size_t dials = 0;
    bool tend = false;
  };

  // Connections to close, each with the reason for the log.
  using Closing = std::vector<std::pair<std::shared_ptr<GatewayConn>, const char*>>;

  /// The hand-out of a ready connection, if one waits. Connections made under
  /// another identity, or too old, go to `stale`. Requires mu_.
  std::shared_ptr<GatewayConn> takeLocked(Closing& stale, Work& work);
  /// Hands a connection that just became ready to the longest waiting
  /// tunnel and takes it off the list; false when none waits. Requires mu_.
  bool handToWaiter(const std::shared_ptr<GatewayConn>& conn, const wire::UserKeyPtr& key);
  /// Wakes, empty-handed, and takes off the list the waiters that no dial on
  /// its way can serve any more (a dial failed). Requires mu_.
  void releaseUnserved();
  static void wake(const std::shared_ptr<Waiter>& w);
  /// Counts the dials needed while fewer are ready or on their way than
  /// wanted. Requires mu_.
  void topUp(Clock::time_point now, Work& work);
  /// Starts what `work` asks for. Without mu_.
  void launch(const Work& work);
  awaitable<void> dial(net::any_io_executor strand);
  std::uint64_t networkNow();
  /// Closes expired and surplus connections and tops up, every kTendInterval,
  /// until nothing is kept and nothing is wanted.
  awaitable<void> tend();
  /// A failed dial or a connection lost: the next dial waits a pause; one
  /// `inRow` also counts towards kMostFailuresInRow. Requires mu_.
  void noteFailure(Clock::time_point now, bool inRow);
  /// Takes `w`'s connection out of the set (it ended or erred); unless
  /// `failed` is false (the network moved, or the gateway refused), its loss
  /// counts as a failure. Requires mu_.
  void forget(Watcher& w, Work& work, bool failed);

  std::mutex mu_;
  net::any_io_executor executor_;
  const ConnPool* pool_ = nullptr;
  std::size_t most_ = 0;
  WarmDemand demand_{0};
  std::vector<Ready> ready_;  // oldest first
  std::size_t dialing_ = 0;
  // The tunnels waiting for a dial on its way and not yet served, oldest first.
  std::deque<std::shared_ptr<Waiter>> waiters_;
  bool tending_ = false;
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  DialPauses pauses_{kFirstPause, kLongestPause, kMostFailuresInRow};
  // Counts the network changes: a dial made before the last one is not kept.
  std::uint64_t network_ = 0;
};

/// The process-wide set, started once during start-up.
extern WarmTunnels sharedWarmTunnels;

}  // namespace ostrel::proxies
