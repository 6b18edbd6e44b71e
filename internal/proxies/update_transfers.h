// Key replacement and update downloads of one gateway connection: a refreshed
// key is rate-limited and compared; a newer user-interface archive or proxy
// program it announces is requested on the same connection, received, checked
// against the announced MD5 sum and installed beside the program; only then
// is the key stored. A transfer is received only when this connection's
// pending refresh asked for it: nothing a gateway sends unasked is installed.
#pragma once

#include "internal/wire/message.h"
#include "internal/wire/user_key.h"
#include "platform/fileio.h"
#include "support/core/net.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::proxies {

/// How long a refresh that failed waits before what its key announced is
/// fetched again: one key-updater period after the first failure, doubling
/// with each failure in a row of the same announcement, at most kLongest. A
/// key that announces other versions is fetched at once, unless those failed
/// lately too: each of the last kRemembered announcements keeps its own
/// count, so two gateways that hand out two different failing keys in turn
/// wait as one would. A stored key ends every wait.
///
/// The bound this gives: one failed refresh brings at most twice
/// UpdateTransfers::kMostDownloadBytes (an archive and a program, each
/// capped over the whole refresh, 1 GiB together). With pauses of 30 s, 1,
/// 2, 4, 8, 16 and 32 minutes the same announcement is fetched at most seven
/// times in any hour (seven times its transfers, 7 GiB at the very worst,
/// 140 MiB for an archive of 20 MiB); then the pauses grow to 64 and 128
/// minutes and stay at four hours, so a failure that never goes away costs
/// a quarter of its transfers an hour. Four hours, because a fault fixed on
/// the gateway's side is then picked up the same working day, and at once
/// with a key that announces another version.
class RefreshPause {
 public:
  using Clock = std::chrono::steady_clock;
  /// One period of the key updater.
  static constexpr std::chrono::seconds kFirst{30};
  static constexpr std::chrono::seconds kLongest{4 * 3600};

  /// How many failed announcements are remembered.
  static constexpr std::size_t kRemembered = 8;

  /// A refresh to what `key` announces failed at `now`.
  void Failed(const wire::UserKey& key, Clock::time_point now);
  /// A refresh stored its key: nothing waits any more.
  void Succeeded();
  /// How long a key announcing what `key` announces still waits at `now`;
  /// zero when it need not.
  Clock::duration Remaining(const wire::UserKey& key, Clock::time_point now) const;
  /// Failures in a row of what `key` announces (0: none remembered).
  int Failures(const wire::UserKey& key) const;

  /// The wait after the `failures`-th failure in a row.
  static std::chrono::seconds After(int failures);

 private:
  struct Announcement {
    std::string archiveVersion;
    std::string programVersion;
    int failures = 0;
    Clock::time_point failedAt{};  // the last failure
    Clock::time_point retryAt{};
  };
  /// The entry of what `key` announces; failed_.size() when none.
  std::size_t indexOf(const wire::UserKey& key) const;
  std::vector<Announcement> failed_;
};

/// What the connections of one process share about key refreshes: the rate
/// limit, the refresh under way, the pause after failed ones and the owner
/// of each `.latest` file.
class RefreshBook;
std::shared_ptr<RefreshBook> NewRefreshBook();
/// The proxy's own.
const std::shared_ptr<RefreshBook>& SharedRefreshBook();

class UpdateTransfers : public std::enable_shared_from_this<UpdateTransfers> {
 public:
  /// A transfer that has gone this long without a message counts as stalled:
  /// its partial file is removed and the transfer ends.
  static constexpr std::chrono::seconds kStallLimit{30};
  /// The most bytes one download may bring, counted over the whole refresh
  /// (a transfer started a second time is dropped, never counted anew). The
  /// program is a few tens of megabytes and the desktop application's
  /// archive a few hundred at most; a gateway that sends more than this is
  /// not sending an update, and must not fill the disk beside the program. A
  /// transfer past it is dropped and its file removed.
  static constexpr std::uint64_t kMostDownloadBytes = std::uint64_t{512} << 20;
  /// Keys offered within this long of the last one looked at are ignored.
  static constexpr std::chrono::seconds kKeyGap{10};

  /// What the transfers need of their connection.
  struct Link {
    /// Queues one whole frame on the connection without waiting (any thread).
    std::function<void(std::string frame)> send;
    /// The connection's strand: the stall watch runs there.
    net::any_io_executor executor;
    /// Where the update files live (UpdateDirectory() for the proxy).
    std::string directory;
    std::uint64_t mostBytes = kMostDownloadBytes;
    std::chrono::milliseconds stallLimit = kStallLimit;
    /// A refreshed key is looked at only this long after the last one that
    /// was (all connections together).
    std::chrono::seconds keyGap = kKeyGap;
    /// Null: SharedRefreshBook().
    std::shared_ptr<RefreshBook> book;
    /// The time stalls and the pause after a failed refresh are measured by:
    /// the steady clock, unless a test gives its own.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
      return std::chrono::steady_clock::now();
    };
  };

  explicit UpdateTransfers(Link link);

  /// A refreshed key text from the gateway: its replacement runs on the
  /// blocking pool. Keys that arrive while one waits there replace it, so a
  /// connection queues at most one.
  void OnKey(std::string keyText);

  /// One of the six transfer messages. The file work runs on the blocking
  /// pool while the reader waits, so chunks stay in stream order.
  awaitable<void> OnMessage(wire::Message msg);

  /// The connection has ended (on its strand): a transfer still open removes
  /// its partial file. Idempotent.
  void ConnectionEnded();

  /// True while a transfer this connection's refresh asked for has not
  /// ended, the connection is open and the transfer's last message came
  /// within kStallLimit. Any thread.
  bool InProgress() const noexcept { return live(kArchiveBit | kProgramBit); }

 private:
  static constexpr unsigned kArchiveBit = 1;
  static constexpr unsigned kProgramBit = 2;

  // One download, the user-interface archive or the proxy program, from its
  // start message to its end message.
  struct Transfer {
    unsigned bit;                 // in open_, and which `.latest` file it owns
    const char* latest;           // the file it is received into
    const char* startHandler;     // names a start message that does not decode
    platform::FileAccess access;  // what the installed file may be used for
    const char* copyFailure;      // begins the log line of a failed install
    std::string sum;              // the announced MD5; empty when none is received
    std::string version;          // the program's announced version
    std::uint64_t received = 0;   // bytes appended in this refresh
    bool asked = false;           // requested by the pending refresh, not ended
    bool started = false;         // its start message came in this refresh
    bool finished = false;        // installed, or not needed by the pending key
  };

  void writeKeyBlocking(const std::string& keyText);
  Transfer& transferOf(std::uint8_t type) noexcept;
  void handleStart(Transfer& t, const wire::Message& msg);
  void handleData(Transfer& t, const wire::Message& msg);
  void handleEnd(Transfer& t);
  /// Stores the pending key once both transfers are finished. Requires mutex_.
  void endUpdate();
  /// Drops a transfer that is still receiving: its partial file goes, and
  /// a refresh that asked for it has failed. Requires mutex_.
  void abandon(Transfer& t, const char* why);
  /// The pending refresh can no longer store its key from this connection:
  /// what it announced waits (RefreshPause). Once per refresh. Requires
  /// mutex_.
  void refreshFailed();
  /// Ends the transfers still open once they stall or the connection ends.
  awaitable<void> watchStall(std::shared_ptr<UpdateTransfers> self);

  bool live(unsigned transfers) const noexcept;
  /// Notes that a transfer message arrived (or a transfer was asked for).
  void noteActivity() noexcept;
  /// Takes the transfer's `.latest` file for this connection; false while a
  /// live transfer of another connection holds it. Requires mutex_.
  bool claimFile(const Transfer& t);
  bool ownsFile(const Transfer& t) const;
  /// Ends the transfer and lets go of its file. Requires mutex_.
  void endTransfer(Transfer& t);
  std::string inDirectory(const std::string& name) const;

  Link link_;
  std::shared_ptr<RefreshBook> book_;
  // Shared by the key replacement (blocking pool) and the transfer handlers.
  std::mutex mutex_;
  std::string pendingKeyText_;
  std::shared_ptr<const wire::UserKey> pendingKey_;
  bool refreshOpen_ = false;  // the pending refresh has neither failed nor stored its key
  Transfer archive_{kArchiveBit, "app.asar.latest", "handleAppDownloadUIStart",
                    platform::FileAccess::Readable, "copy failed: "};
  Transfer program_{kProgramBit, "ostrel.exe.latest", "handleAppDownloadProxyStart",
                    platform::FileAccess::Executable, "copy ostrel.exe failed: "};
  std::atomic<unsigned> open_{0};
  std::atomic<std::int64_t> lastActivityAt_{0};  // steady clock, nanoseconds
  std::atomic<bool> ended_{false};
  // The key text waiting for the blocking pool, if one waits.
  std::mutex keyMutex_;
  std::string queuedKey_;
  bool keyQueued_ = false;
  // The stall watch's timer (on the connection's strand).
  net::steady_timer stallTimer_;
  bool watching_ = false;  // on the strand
};

/// What a refreshed key text offered on a connection leads to.
struct RefreshPlan {
  enum class Step {
    Ignore,  // nothing happens
    Store,   // the key is stored: nothing it announces needs fetching
    Fetch,   // the key waits for what it announces to arrive and install
  };
  Step step = Step::Ignore;
  bool archive = false;  // Fetch: the user-interface archive is asked for
  bool program = false;  // Fetch: the proxy program is asked for
  /// The trace line of an ignored offer; empty when it is ignored silently.
  std::string why;
  /// Store and Fetch: the offered key.
  wire::UserKeyPtr key;
  /// The offer passed the rate limit at this time (seconds); the next one is
  /// measured from it.
  std::optional<std::int64_t> acceptedAt;
};

/// The decision on a key text `offered` at `now` (seconds), without I/O:
/// ignored when it is no key, the current one, offered while a refresh is in
/// progress, within `gapSeconds` of `lastAccepted`, or when what it announces
/// failed to arrive or to be stored and still waits at `steadyNow` (`pause`;
/// null: nothing waits); otherwise, once it parses, stored, or fetched first
/// when it announces a newer archive than the current key or a program newer
/// than both the current key's and the running one (`runningVersion`; empty:
/// unknown).
RefreshPlan PlanRefresh(const wire::UserKey* current, std::string_view offered,
                        bool refreshInProgress, std::string_view runningVersion, std::int64_t now,
                        std::int64_t lastAccepted, std::int64_t gapSeconds,
                        const RefreshPause* pause = nullptr,
                        RefreshPause::Clock::time_point steadyNow = {});

/// Removes the installed programs in `dir` (ostrel-win-v<version>.exe) but
/// the newest, the one before it (the launcher's fallback should the newest
/// not start) and `running` (the running program's file name), so that
/// updates do not pile up. A file that cannot be removed stays.
void RemoveOlderPrograms(const std::string& dir, const std::string& running);

/// Removes what a download or an install cut short by a crash leaves in
/// `dir`: the `.latest` files and the temporary files of installs. Called
/// at start-up, before any gateway connection.
void RemoveStaleUpdateFiles(const std::string& dir);

/// The directory every update file lives in: the application root in
/// development mode, otherwise the directory of the running program.
std::string UpdateDirectory();

}  // namespace ostrel::proxies
