// Key replacement and update downloads of one gateway connection: a refreshed
// key is rate-limited and compared; a newer user-interface archive or proxy
// program it announces is requested on the same connection, received, checked
// against the announced MD5 sum and installed beside the program; only then
// is the key stored.
#pragma once

#include "internal/proxies/message.h"
#include "platform/fileio.h"
#include "support/core/net.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ostrel::proxies {

class GatewayConn;
struct UserKey;

class UpdateTransfers {
 public:
  /// A transfer that has gone this long without a message counts as stalled.
  static constexpr std::chrono::seconds kStallLimit{30};

  /// `conn` owns this object; only its public interface is used.
  explicit UpdateTransfers(GatewayConn& conn) noexcept : conn_(conn) {}

  /// A refreshed key text from the gateway: its replacement runs on the
  /// blocking pool.
  void OnKey(std::string keyText);

  /// One of the six transfer messages. The file work runs on the blocking
  /// pool while the reader waits, so chunks stay in stream order.
  awaitable<void> OnMessage(Message msg);

  /// True while a transfer (asked for by a key refresh, or started by the
  /// gateway) has not ended, the connection is open and the transfer's last
  /// message came within kStallLimit. Any thread.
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
    bool finished = false;        // installed, or not needed by the pending key
  };

  void writeKeyBlocking(const std::string& keyText);
  Transfer& transferOf(std::uint8_t type) noexcept;
  void handleStart(Transfer& t, const Message& msg);
  void handleData(Transfer& t, const Message& msg);
  void handleEnd(Transfer& t);
  /// Stores the pending key once both transfers are finished. Requires mutex_.
  void endUpdate();

  bool live(unsigned transfers) const noexcept;
  /// Notes that a transfer message arrived (or a transfer was asked for).
  void noteActivity() noexcept;
  /// Takes the transfer's `.latest` file for this connection; false while a
  /// live transfer of another connection holds it. Requires mutex_.
  bool claimFile(const Transfer& t);
  bool ownsFile(const Transfer& t) const;
  /// Ends the transfer and lets go of its file. Requires mutex_.
  void endTransfer(Transfer& t);
  /// This object, kept alive by its connection.
  std::shared_ptr<UpdateTransfers> self();

  GatewayConn& conn_;
  // Shared by the key replacement (blocking pool) and the transfer handlers.
  std::mutex mutex_;
  std::string pendingKeyText_;
  std::shared_ptr<const UserKey> pendingKey_;
  Transfer archive_{kArchiveBit, "app.asar.latest", "handleAppDownloadUIStart",
                    platform::FileAccess::Readable, "copy failed: "};
  Transfer program_{kProgramBit, "ostrel.exe.latest", "handleAppDownloadProxyStart",
                    platform::FileAccess::Executable, "copy ostrel.exe failed: "};
  std::atomic<unsigned> open_{0};
  std::atomic<std::int64_t> lastActivityAt_{0};  // steady clock, nanoseconds
};

/// The directory every update file lives in: the application root in
/// development mode, otherwise the directory of the running program.
std::string UpdateDirectory();

}  // namespace ostrel::proxies
