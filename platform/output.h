// Standard output and standard error belong to whoever reads them: a reader
// that stops reading fills the pipe, and one that goes away closes it. The
// programs therefore never write these streams from their own threads: each
// stream has a writer thread of its own that takes whole records from a
// bounded queue, so a slow or absent reader costs records, never a blocked
// caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace ostrel::platform {

enum class StandardStream : std::uint8_t { Output, Error };

/// Writes `bytes` to the stream in as few writes as the system allows (one,
/// unless it takes only part). Blocks while the stream is full; errors (a
/// closed reader among them) are ignored.
void WriteStandardStream(StandardStream stream, std::string_view bytes);

/// Makes writes to a stream whose reader has gone fail instead of ending the
/// process. Sockets are written without that signal already.
void IgnoreBrokenPipe();

/// What Push did with a record.
struct PushResult {
  bool queued = false;
  /// Records dropped since the last one queued before this call (those
  /// dropped by this call included when it dropped).
  std::uint64_t dropped = 0;
};

/// A bounded queue of whole records and the thread that writes them to one
/// standard stream, in order, whole: the records queued within a moment of
/// each other leave in one write.
class OutputQueue {
 public:
  /// Bytes waiting at most; a record that does not fit is dropped.
  static constexpr std::size_t kMaxBytes = 1024 * 1024;
  /// How long the writer gathers records after the first wakes it, and the
  /// most bytes it writes at once (a longer record still goes whole).
  static constexpr std::chrono::milliseconds kGather{2};
  static constexpr std::size_t kBatch = 64 * 1024;

  explicit OutputQueue(StandardStream stream, std::size_t maxBytes = kMaxBytes);
  /// Writes what is queued, then stops the writer (waits for it).
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  /// Queues one record; never blocks on the stream. The writer thread starts
  /// with the first record.
  PushResult Push(std::string record);

  /// Waits until every queued record has been written or `limit` has passed
  /// (a reader that never reads). True when the queue is empty.
  bool Flush(std::chrono::milliseconds limit);

  /// The queue of a standard stream, made on first use and never destroyed
  /// (its writer may still be blocked in a write at exit);
  /// what is queued is flushed for up to a second when the process exits.
  static OutputQueue& Of(StandardStream stream);

 private:
  void run();

  const StandardStream stream_;
  const std::size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> records_;
  std::size_t bytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
  std::uint64_t dropped_ = 0;
};

}  // namespace ostrel::platform
