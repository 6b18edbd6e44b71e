// The launcher: starts the newest proxy program found beside it with the
// launcher's own arguments and standard streams, and waits for it.
#pragma once

#include "support/files/file.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::bootstrap {

/// Base-name pattern of an installed proxy program; the group is its version.
inline constexpr std::string_view kProgramPattern = R"(^ostrel-win-v([\d.]+)\.exe$)";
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
  /// its own name; all of them go to the proxy, in order. Failures are logged
  /// ("boot failed: …") and end the call; nothing is returned, the launcher's
  /// exit status is 0 in every case.
  void Start(const std::vector<std::string>& args) const;
};

/// The entry whose base name matches the program pattern with the highest
/// version (VersionCompare); the first of equal versions wins. Entries are
/// taken as they are: a matching directory is chosen like a file. Nothing
/// when no entry matches.
std::optional<std::string> findProgram(const std::vector<files::File>& entries);

}  // namespace ostrel::bootstrap
