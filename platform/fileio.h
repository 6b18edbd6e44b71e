// File writes that never leave a half-written file in place.
#pragma once

#include "ground/errors/error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

/// Permission classes for installed files; mapped to mode bits on POSIX. On
/// Windows files take their directory's access list, except owner-only ones,
/// which get a protected list that grants only the current user (their owner).
enum class FileAccess {
  OwnerOnly,   // 0600: secrets such as the key file
  Readable,    // 0644: archives and data others read
  Executable,  // 0755: programs
};

/// Writes `data` to a temporary file in the same directory as `path`, flushes
/// it to disk and renames it over `path`: readers see the old file or the new
/// one, never a mix. On failure the old file is untouched and the temporary
/// file is removed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, FileAccess access);

/// Copies the file `source` to `destination` the same way.
Result<void> CopyFileAtomic(const std::string& destination, const std::string& source,
                            FileAccess access);

/// Installs a copy of `source` as `destination`, which a reader such as the
/// desktop program may hold open. Where nothing holds it, it is replaced as
/// CopyFileAtomic replaces it. On Windows a reader that holds the file
/// without sharing delete makes every rename onto it fail: the rename is
/// tried again for about a second (a scanner's hold passes), then the file
/// is written in place (opened for writing with read and write sharing,
/// filled from a checked copy beside it, cut to length and flushed), so the
/// reader sees the new content from then on. On POSIX a rename never waits
/// for readers. On failure `destination` is as it was, or, after a failed
/// write in place, holds a mix (the caller keeps `source` to try again).
Result<void> InstallFile(const std::string& destination, const std::string& source,
                         FileAccess access);

/// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

/// Reads `path` in pieces of at most `chunk` bytes, handing each to `sink`,
/// so that a large file is never held in memory. Fails when the file cannot
/// be opened or a read fails (the pieces before it were handed over).
Result<void> ReadFileChunks(const std::string& path, std::size_t chunk,
                            const std::function<void(std::string_view)>& sink);

/// Appends `data` to `path`, creating it owner-only when missing; one open
/// and one close per call, for a download that grows chunk by chunk. A failed
/// write removes the partial file; a failed open leaves everything as it was.
Result<void> AppendFile(const std::string& path, std::string_view data);

/// Removes `path`; nothing happens when it does not exist or cannot be removed.
void RemoveFile(const std::string& path);

struct FileStatus {
  std::int64_t size = 0;
  /// POSIX mode bits (type and permissions); on Windows a directory reads
  /// 040755 and a file 0100644.
  std::uint32_t mode = 0;
  std::chrono::system_clock::time_point modTime;
  bool isDir = false;
};

/// What the system knows of `path`, links followed. The error reads
/// "stat <path>: <reason>".
Result<FileStatus> StatPath(const std::string& path);

/// The names in directory `path` in the order the system returns them,
/// without "." and "..". The error reads "open <path>: <reason>" or
/// "readdir <path>: <reason>".
Result<std::vector<std::string>> ListDirectory(const std::string& path);

}  // namespace ostrel::platform
