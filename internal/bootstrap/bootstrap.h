// The launcher: starts the newest proxy program found beside it with the
// launcher's own arguments and standard streams, and waits for it.
#pragma once

#include "support/files/file.h"

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::bootstrap {

/// Created and held while the proxy runs when the first argument is `start`;
/// relative, so it lies in the working directory that the proxy inherits.
inline constexpr std::string_view kStartLockFile = "start.lock";
inline constexpr std::string_view kStartWord = "start";

class Bootstrap {
 public:
  /// The directory to search: outside development mode the directory of the
  /// launcher's own executable; in development mode (or when the executable's
  /// path is unknown) the application root with "/build" appended unless it
  /// already ends with it.
  std::string cwd() const;

  /// Searches, starts and waits. `args` are the launcher's arguments after
  /// its own name; all of them go to the proxy, in order. The newest program
  /// that can be started runs: one that cannot (not an executable, no
  /// permission, a directory) is logged ("boot failed: …") and the next
  /// newest is tried; one that started is not retried, however it ends.
  /// Nothing is returned; the launcher's exit status is 0 in every case.
  void Start(const std::vector<std::string>& args) const;
};

/// The entries whose base names match the program pattern, newest version
/// (VersionCompare) first; of equal versions the earlier entry comes first.
/// Entries are taken as they are: a matching directory is listed like a
/// file. Empty when no entry matches.
std::vector<std::string> findPrograms(const std::vector<files::File>& entries);

}  // namespace ostrel::bootstrap
